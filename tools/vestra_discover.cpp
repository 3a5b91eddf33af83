// vestra-discover: lists the devices that answer a discovery search.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"

namespace {

using nlohmann::json;

const char USAGE[] = R"(usage: vestra-discover [OPTION...] [ADDRESS...]
Sends a discovery query to UDP port 16601 of each IPv4 ADDRESS, or a broadcast
to 255.255.255.255 when no address is given, and lists the devices that answer.

  --wait SECONDS  how long to collect answers (default 2; fractions allowed)
  --json          print the descriptions as one JSON array
  --stream        print each description as one JSON line as soon as it arrives
  --trace         show the library's trace lines (one per datagram) on stderr
  --help          print this text

Without --json or --stream a table lists each device's address and, when
devices report them, its name, model, mac and version.
Exit status: 0 a device answered, 1 none answered, 2 bad usage or address.
)";

// Members shown as table columns after the address, when any device has them.
const char* const TABLE_MEMBERS[] = {"name", "model", "mac", "version"};
const double LONGEST_WAIT_SECONDS = 24 * 3600;

enum class Format { table, json, stream };

struct Options {
    std::vector<std::string> addresses;
    double waitSeconds = TK_SEARCH_TIMEOUT;
    Format format = Format::table;
    bool trace = false;
    bool help = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool isIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

double parseWait(const std::string& text)
{
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > LONGEST_WAIT_SECONDS) {
        throw UsageError("--wait needs a number of seconds above 0 and at most 86400, got '" + text + "'");
    }
    return seconds;
}

void setFormat(Options& options, Format format)
{
    if (options.format != Format::table && options.format != format) {
        throw UsageError("--json and --stream exclude each other");
    }
    options.format = format;
}

Options parseArguments(int argc, char** argv)
{
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            if (!isIPv4(arg)) {
                throw UsageError("'" + arg + "' is not an IPv4 address (expected four numbers 0-255, like 192.168.1.10)");
            }
            options.addresses.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--json") {
            setFormat(options, Format::json);
        } else if (arg == "--stream") {
            setFormat(options, Format::stream);
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--wait") {
            if (++i == argc) {
                throw UsageError("--wait needs a number of seconds");
            }
            options.waitSeconds = parseWait(argv[i]);
        } else if (arg.rfind("--wait=", 0) == 0) {
            options.waitSeconds = parseWait(arg.substr(7));
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    return options;
}

// What the callback gathered. Callbacks may still arrive after the wait (a
// broadcast stays registered), so the collector is never destroyed and closes.
struct Collector {
    std::mutex mutex;
    bool open = true;
    FILE* stream = nullptr;  // --stream: each description is printed here at once
    std::vector<json> devices;
    int notJson = 0;
    uint16_t errorCode = TK_OK;
    std::string errorText;
};

Collector& collector()
{
    static Collector* instance = new Collector;
    return *instance;
}

void onAnswer(uint16_t code, const char* text)
{
    Collector& c = collector();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.open) {
        return;
    }
    if (code != TK_OK) {
        c.errorCode = code;
        c.errorText = text;
        return;
    }
    json description = json::parse(text, nullptr, false);
    if (description.is_discarded() || !description.is_object()) {
        ++c.notJson;
        return;
    }
    if (c.stream) {
        std::fprintf(c.stream, "%s\n", description.dump().c_str());
        std::fflush(c.stream);
    }
    c.devices.push_back(std::move(description));
}

uint32_t addressOrder(const json& description)
{
    in_addr address{};
    const auto ip = description.find("ip");
    if (ip == description.end() || !ip->is_string() || inet_pton(AF_INET, ip->get<std::string>().c_str(), &address) != 1) {
        return 0;
    }
    return ntohl(address.s_addr);
}

std::string cellText(const json& description, const char* member)
{
    const auto value = description.find(member);
    if (value == description.end()) {
        return "-";
    }
    return value->is_string() ? value->get<std::string>() : value->dump();
}

void printTable(FILE* out, const std::vector<json>& devices)
{
    std::vector<std::string> members{"ip"};
    for (const char* member : TABLE_MEMBERS) {
        if (std::any_of(devices.begin(), devices.end(), [&](const json& d) { return d.contains(member); })) {
            members.push_back(member);
        }
    }
    std::vector<std::vector<std::string>> rows{{}};
    for (const std::string& member : members) {
        std::string heading = member == "ip" ? "address" : member;
        std::transform(heading.begin(), heading.end(), heading.begin(), ::toupper);
        rows[0].push_back(heading);
    }
    for (const json& device : devices) {
        rows.emplace_back();
        for (const std::string& member : members) {
            rows.back().push_back(cellText(device, member.c_str()));
        }
    }
    std::vector<size_t> widths(members.size(), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
}

int discover(const Options& options, FILE* out)
{
    const std::string request = options.addresses.empty() ? "" : json(options.addresses).dump();
    Collector& c = collector();
    if (options.format == Format::stream) {
        c.stream = out;
    }
    searchDeviceAsync(request.c_str(), onAnswer);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.errorCode != TK_OK) {  // request errors arrive before searchDeviceAsync returns
            std::fprintf(stderr, "vestra-discover: %s (code %u)\n", c.errorText.c_str(), c.errorCode);
            return 2;
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.waitSeconds));

    std::vector<json> devices;
    int notJson = 0;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        c.open = false;
        devices.swap(c.devices);
        notJson = c.notJson;
    }
    std::stable_sort(devices.begin(), devices.end(),
                     [](const json& a, const json& b) { return addressOrder(a) < addressOrder(b); });
    if (options.format == Format::json) {
        std::fprintf(out, "%s\n", json(devices).dump().c_str());
    } else if (options.format == Format::table && !devices.empty()) {
        printTable(out, devices);
    }
    if (notJson > 0) {
        std::fprintf(stderr, "vestra-discover: %d answer(s) were not JSON objects and are not shown\n", notJson);
    }
    if (devices.empty()) {
        std::fprintf(stderr, "vestra-discover: no device answered within %g s\n", options.waitSeconds);
        return 1;
    }
    if (options.format == Format::table) {
        std::fprintf(stderr, "%zu device(s) answered within %g s\n", devices.size(), options.waitSeconds);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    FILE* out = stdout;
    try {
        const Options options = parseArguments(argc, argv);
        // Standard output carries the results only; the trace goes to stderr or nowhere.
        setTraceOutput(options.trace ? TRACE_OUTPUT_STDERR : TRACE_OUTPUT_OFF);
        if (options.help) {
            std::fputs(USAGE, out);
            return 0;
        }
        const int status = discover(options, out);
        std::fflush(out);
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vestra-discover: %s\nTry 'vestra-discover --help'.\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vestra-discover: %s\n", e.what());
        return 2;
    }
}
