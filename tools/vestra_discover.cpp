// vestra-discover: lists the devices that answer a discovery search.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "interfaces.h"
#include "targets.h"

#ifdef _WIN32
#include <io.h>
namespace {
bool stderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}
}  // namespace
#else
#include <unistd.h>
namespace {
bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}
}  // namespace
#endif

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char USAGE[] = R"(usage: vestra-discover [OPTION...] [TARGET...]
Sends a discovery query to UDP port 16601 of each TARGET, or a broadcast to
255.255.255.255 when no target is given, and lists the devices that answer.
A TARGET is an IPv4 address (192.168.1.10), a CIDR block from /16 to /32
(192.168.1.0/24: its hosts, without the network and broadcast addresses up to
/30) or a range of last numbers (192.168.1.10-20); all go out as one search.

  --interface NAME|ADDRESS
                  list only the devices on the IPv4 networks of this interface,
                  given by name (eth0; on Windows its friendly or adapter name)
                  or by one of its addresses; TARGETs must lie on them. The
                  query still goes out of every interface that can broadcast:
                  only the listing is limited to the interface's networks.
  --wait SECONDS  how long to collect answers (default 2; fractions allowed)
  --json          print the descriptions as one JSON array
  --stream        print each description as one JSON line as soon as it arrives
  --trace         show the library's trace lines (one per datagram) on stderr
  --version       print the version
  --help          print this text

Without --json or --stream a table lists each device's address and, when
devices report them, its name, model, mac and version. When standard error is
a terminal, a line there counts the devices while the search waits. Ctrl-C ends
the wait early: what was found is printed, and the exit status is 130.
Exit status: 0 a device answered, 1 none answered (on the --interface
networks), 2 bad usage, target or interface, 3 no network socket could be
opened (nothing was sent), 130 interrupted.
)";

const int EXIT_USAGE = 2;
const int EXIT_NO_NETWORK = 3;
const int EXIT_INTERRUPTED = 130;
const auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Members shown as table columns after the address, when any device has them.
const char* const TABLE_MEMBERS[] = {"name", "model", "mac", "version"};
const double LONGEST_WAIT_SECONDS = 24 * 3600;

enum class Format { table, json, stream };

struct Options {
    std::vector<std::string> addresses;  // the targets, expanded
    std::optional<Interface> onlyOn;     // --interface: devices elsewhere are not listed
    double waitSeconds = TK_SEARCH_TIMEOUT;
    Format format = Format::table;
    bool trace = false;
    bool help = false;
    bool version = false;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double parseWait(const std::string& text)
{
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > LONGEST_WAIT_SECONDS) {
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

// The value of "NAME VALUE" or "NAME=VALUE" at argv[i], moving i past it; none
// when argv[i] is another option.
std::optional<std::string> optionValue(const std::string& name, const char* needs, int argc, char** argv, int& i)
{
    const std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) {
        return arg.substr(name.size() + 1);
    }
    if (arg != name) {
        return std::nullopt;
    }
    if (++i == argc) {
        throw UsageError(name + " needs " + needs);
    }
    return std::string(argv[i]);
}

Interface chooseHostInterface(const std::string& nameOrAddress, const std::vector<std::string>& targets)
{
    try {
        Interface chosen = chooseInterface(hostInterfaces(), nameOrAddress);
        requireTargetsOn(chosen, targets);
        return chosen;
    } catch (const InterfaceError& e) {
        throw UsageError(e.what());
    }
}

Options parseArguments(int argc, char** argv)
{
    Options options;
    std::vector<std::string> targets;
    std::optional<std::string> interfaceWanted;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            targets.push_back(arg);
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
        } else if (arg == "--version") {
            options.version = true;
        } else if (const auto wait = optionValue("--wait", "a number of seconds", argc, argv, i)) {
            options.waitSeconds = parseWait(*wait);
        } else if (const auto wanted = optionValue("--interface", "an interface name or address", argc, argv, i)) {
            interfaceWanted = wanted;
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    try {
        options.addresses = expandTargets(targets);
    } catch (const TargetError& e) {
        throw UsageError(e.what());
    }
    if (interfaceWanted) {
        options.onlyOn = chooseHostInterface(*interfaceWanted, targets);
    }
    return options;
}

// The live line on a terminal's stderr: "12 devices, 1.4 s left".
class ProgressLine {
public:
    void show(size_t devices, Clock::duration left)
    {
        char text[80];
        std::snprintf(text, sizeof text, "%zu device%s, %.1f s left", devices, devices == 1 ? "" : "s",
                      std::chrono::duration<double>(left).count());
        write(text);
    }

    void erase()
    {
        if (m_width > 0) {
            write("");
            std::fputc('\r', stderr);
            m_width = 0;
        }
    }

private:
    // Overwrites the line; spaces cover what a longer earlier text left.
    void write(const std::string& text)
    {
        const size_t padding = m_width > text.size() ? m_width - text.size() : 0;
        std::fprintf(stderr, "\r%s%*s", text.c_str(), int(padding), "");
        std::fflush(stderr);
        m_width = text.size();
    }

    size_t m_width = 0;
};

// What the callback gathered. Callbacks may still arrive after the wait (a
// broadcast stays registered), so the collector is never destroyed and closes.
struct Collector {
    std::mutex mutex;
    bool open = true;
    FILE* stream = nullptr;             // --stream: each description is printed here at once
    const Interface* onlyOn = nullptr;  // --interface: other devices are left out
    ProgressLine* progress = nullptr;   // when stderr is a terminal
    std::vector<json> devices;
    int notJson = 0;
    uint16_t errorCode = TK_OK;
    std::string errorText;
};

std::string ipOf(const json& description)
{
    const auto ip = description.find("ip");
    return ip != description.end() && ip->is_string() ? ip->get<std::string>() : "";
}

uint32_t addressOrder(const json& description)
{
    return parseIPv4(ipOf(description)).value_or(0);
}

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int)
{
    interrupted = 1;
}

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
    if (c.onlyOn && !onInterface(*c.onlyOn, ipOf(description))) {
        return;
    }
    if (c.stream) {
        if (c.progress) {
            c.progress->erase();  // a terminal may show both streams on one line
        }
        std::fprintf(c.stream, "%s\n", description.dump().c_str());
        std::fflush(c.stream);
    }
    c.devices.push_back(std::move(description));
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

// Waits until the wait ends or Ctrl-C, keeping the progress line up to date.
// True when interrupted.
bool waitForAnswers(double seconds, Collector& c)
{
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (auto now = Clock::now(); now < deadline && !interrupted; now = Clock::now()) {
        if (c.progress) {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.progress->show(c.devices.size(), deadline - now);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, PROGRESS_INTERVAL));
    }
    return interrupted != 0;
}

// Ends collecting and takes what was collected, sorted by address.
std::vector<json> closeCollector(Collector& c, int& notJson)
{
    std::vector<json> devices;
    std::lock_guard<std::mutex> lock(c.mutex);
    c.open = false;
    if (c.progress) {
        c.progress->erase();
        c.progress = nullptr;  // it lives on the caller's stack
    }
    devices.swap(c.devices);
    notJson = c.notJson;
    std::stable_sort(devices.begin(), devices.end(),
                     [](const json& a, const json& b) { return addressOrder(a) < addressOrder(b); });
    return devices;
}

int discover(const Options& options, FILE* out)
{
    const std::string request = options.addresses.empty() ? "" : json(options.addresses).dump();
    Collector& c = collector();
    ProgressLine progress;
    if (options.format == Format::stream) {
        c.stream = out;
    }
    if (stderrIsTerminal()) {
        c.progress = &progress;
    }
    c.onlyOn = options.onlyOn ? &*options.onlyOn : nullptr;
    std::signal(SIGINT, onInterrupt);
    searchDeviceAsync(request.c_str(), onAnswer);
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (c.errorCode != TK_OK) {  // request errors arrive before searchDeviceAsync returns
            std::fprintf(stderr, "vestra-discover: %s (code %u)\n", c.errorText.c_str(), c.errorCode);
            return c.errorCode == TK_ERR_NETWORK ? EXIT_NO_NETWORK : EXIT_USAGE;
        }
    }
    const bool wasInterrupted = waitForAnswers(options.waitSeconds, c);

    int notJson = 0;
    const std::vector<json> devices = closeCollector(c, notJson);
    if (options.format == Format::json) {
        std::fprintf(out, "%s\n", json(devices).dump().c_str());
    } else if (options.format == Format::table && !devices.empty()) {
        printTable(out, devices);
    }
    if (notJson > 0) {
        std::fprintf(stderr, "vestra-discover: %d answer(s) were not JSON objects and are not shown\n", notJson);
    }
    if (wasInterrupted) {
        std::fprintf(stderr, "vestra-discover: interrupted; %zu device(s) answered so far\n", devices.size());
        return EXIT_INTERRUPTED;
    }
    if (devices.empty()) {
        const std::string where = options.onlyOn ? " on interface " + describe(*options.onlyOn) : "";
        std::fprintf(stderr, "vestra-discover: no device%s answered within %g s\n", where.c_str(), options.waitSeconds);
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
        if (options.version) {
            std::fprintf(out, "vestra-discover %s\n", VESTRA_KIT_VERSION);
            return 0;
        }
        const int status = discover(options, out);
        std::fflush(out);
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vestra-discover: %s\nTry 'vestra-discover --help'.\n", e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vestra-discover: %s\n", e.what());
        return EXIT_USAGE;
    }
}
