// vestra-discover: lists the devices that answer a discovery search.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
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
Sends discovery queries to UDP port 16601 of each TARGET, or broadcasts to
255.255.255.255 when no target is given, and lists the devices that answer.
A TARGET is an IPv4 address (192.168.1.10), a CIDR block from /16 to /32
(192.168.1.0/24: its hosts, without the network and broadcast addresses up to
/30) or a range of last numbers (192.168.1.10-20); all go out as one search.

  -i, --interface NAME|ADDRESS
                  search only through this interface, given by name (eth0; on
                  Windows its friendly or adapter name) or by one of its
                  addresses: queries leave only there, and only the devices on
                  its IPv4 networks are listed; TARGETs must lie on them
  -t, --timeout SECONDS
                  how long to collect answers (default 2; fractions allowed);
                  --wait is the same option
  -r, --repeat N  queries per target, 200 ms apart, 1 to 64 (default 4); a
                  target that answered is not queried again, a broadcast is
                  repeated in full
  -f, --file FILE read more TARGETs from FILE ('-' for standard input),
                  separated by blanks or lines; '#' starts a comment
  -j, --json      print the descriptions as one JSON array
  -s, --stream    print each description as one JSON line as soon as it arrives
  -w, --watch     search again and again, until interrupted, printing a line
                  for each change: '+ IP ...' a device came, '~ IP ...' its
                  description changed, '- IP' it is gone; JSON lines with
                  --stream
      --gone-after N
                  with --watch, a device is gone once it missed N rounds in a
                  row (default 2)
  -q, --quiet     print results and errors only: no counts, no progress line
      --trace     show the library's trace lines (one per datagram) on stderr
  -V, --version   print the version
  -h, --help, /?  print this text

Without --json or --stream a table lists each device's address and, when
devices report them, its name, model, mac and version. When standard error is
a terminal, a line there counts the devices while the search waits. Ctrl-C or
SIGTERM ends the wait early: what was found is printed, and the exit status is
130 (Ctrl-C) or 143 (SIGTERM).
A --watch round lasts the time-out and starts with the queries: a broadcast
round with the defaults sends 4 queries and gets 4 replies per device every
2 seconds. --watch ends with status 0 when interrupted.
Exit status: 0 a device answered, 1 none answered (on the --interface
networks), 2 bad usage, target or interface, 3 no network socket could be
opened (nothing was sent), 130 interrupted, 143 terminated.
)";

// Exit statuses besides 0 and the 128-plus-signal values from stoppedStatus; USAGE documents the
// same numbers.
const int EXIT_NOT_FOUND = 1;
const int EXIT_USAGE = 2;
const int EXIT_NO_NETWORK = 3;
// How often the wait loops wake to redraw the progress line and to notice a stop signal, which
// sets a flag but wakes no waiting thread.
const auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// Members shown as table columns after the address, when any device has them.
const char* const TABLE_MEMBERS[] = {"name", "model", "mac", "version"};
// 24 hours, the 86400 named in parseSeconds' message.
const double LONGEST_WAIT_SECONDS = 24 * 3600;
const unsigned MOST_QUERIES = 64;
const unsigned DEFAULT_ROUNDS_MISSED = 2;
const unsigned MOST_ROUNDS_MISSED = 64;

enum class Format { table, json, stream };

struct Options {
    std::vector<std::string> addresses;  // the targets, expanded
    std::string interfaceWanted;         // --interface as given; "" for every interface
    std::optional<Interface> onlyOn;     // --interface: devices elsewhere are not listed
    double waitSeconds = TK_SEARCH_TIMEOUT;
    unsigned queries = VESTRA_DEFAULT_QUERIES;
    Format format = Format::table;
    bool watch = false;
    unsigned roundsMissed = DEFAULT_ROUNDS_MISSED;
    bool quiet = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

// Command-line errors, which main turns into status 2 with a hint to run --help.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

double parseSeconds(const std::string& option, const std::string& text)
{
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Rejects anything after the number, such as "2s", as well as infinities, NaN, zero and
    // negatives; "0.5" passes.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > LONGEST_WAIT_SECONDS) {
        throw UsageError(option + " needs a number of seconds above 0 and at most 86400, got '" + text + "'");
    }
    return seconds;
}

unsigned parseCount(const std::string& option, const std::string& text, unsigned most)
{
    char* end = nullptr;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    // The first-character test refuses signs and spaces that strtoul would accept, so "-1" cannot
    // wrap to a huge count.
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || count < 1 || count > most) {
        throw UsageError(option + " needs a whole number from 1 to " + std::to_string(most) + ", got '" + text + "'");
    }
    return unsigned(count);
}

void setFormat(Options& options, Format format)
{
    // Repeating the same format flag is allowed; only mixing --json and --stream fails.
    if (options.format != Format::table && options.format != format) {
        throw UsageError("--json and --stream exclude each other");
    }
    options.format = format;
}

// The value of "--NAME VALUE", "--NAME=VALUE", "-N VALUE" or "-NVALUE" at
// argv[i], moving i past it; none when argv[i] is another option.
std::optional<std::string> optionValue(const std::string& name, const std::string& shortName, const char* needs,
                                       int argc, char** argv, int& i)
{
    const std::string arg = argv[i];
    // Tried in order: "--timeout=3", then an attached short value like "-t3", then the bare name
    // with its value in the next argument, where "-t 3" moves i onto "3".
    if (arg.rfind(name + "=", 0) == 0) {
        return arg.substr(name.size() + 1);
    }
    if (!shortName.empty() && arg.size() > shortName.size() && arg.rfind(shortName, 0) == 0) {
        return arg.substr(shortName.size());
    }
    if (arg != name && (shortName.empty() || arg != shortName)) {
        return std::nullopt;
    }
    // A valued option given last with nothing after it is a usage error.
    if (++i == argc) {
        throw UsageError(name + " needs " + needs);
    }
    return std::string(argv[i]);
}

// The targets a file lists, separated by blanks or lines; '#' starts a comment.
std::vector<std::string> readTargets(std::istream& in)
{
    std::vector<std::string> targets;
    std::string line;
    while (std::getline(in, line)) {
        // find returns npos on a line without '#', so substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; words >> word;) {
            targets.push_back(word);
        }
    }
    return targets;
}

std::vector<std::string> readTargetFile(const std::string& path)
{
    if (path == "-") {
        return readTargets(std::cin);
    }
    std::ifstream file(path);
    if (!file) {
        throw UsageError("cannot read the target file '" + path + "'");
    }
    return readTargets(file);
}

Interface chooseHostInterface(const std::string& nameOrAddress, const std::vector<std::string>& targets)
{
    try {
        Interface chosen = chooseInterface(hostInterfaces(), nameOrAddress);
        requireTargetsOn(chosen, targets);
        return chosen;
    } catch (const InterfaceError& e) {
        // Interface problems become usage errors, so they end with status 2 and the help hint.
        throw UsageError(e.what());
    }
}

bool isFlag(const std::string& arg, const char* name, const char* shortName)
{
    return arg == name || arg == shortName;
}

Options parseArguments(int argc, char** argv)
{
    Options options;
    std::vector<std::string> targets;
    std::optional<std::string> interfaceWanted;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (optionsEnded) {
            targets.push_back(arg);
        } else if (isFlag(arg, "--help", "-h") || arg == "/?") {
            options.help = true;
        } else if (arg.empty() || arg[0] != '-') {
            targets.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (isFlag(arg, "--json", "-j")) {
            setFormat(options, Format::json);
        } else if (isFlag(arg, "--stream", "-s")) {
            setFormat(options, Format::stream);
        } else if (isFlag(arg, "--watch", "-w")) {
            options.watch = true;
        } else if (isFlag(arg, "--quiet", "-q")) {
            options.quiet = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (isFlag(arg, "--version", "-V")) {
            options.version = true;
        } else if (const auto timeout = optionValue("--timeout", "-t", "a number of seconds", argc, argv, i)) {
            options.waitSeconds = parseSeconds("--timeout", *timeout);
        } else if (const auto wait = optionValue("--wait", "", "a number of seconds", argc, argv, i)) {
            options.waitSeconds = parseSeconds("--wait", *wait);
        } else if (const auto repeat = optionValue("--repeat", "-r", "a number of queries", argc, argv, i)) {
            options.queries = parseCount("--repeat", *repeat, MOST_QUERIES);
        } else if (const auto rounds = optionValue("--gone-after", "", "a number of rounds", argc, argv, i)) {
            options.roundsMissed = parseCount("--gone-after", *rounds, MOST_ROUNDS_MISSED);
        } else if (const auto file = optionValue("--file", "-f", "a file name", argc, argv, i)) {
            const std::vector<std::string> listed = readTargetFile(*file);
            // Listed targets join the command-line ones in order, so expandTargets drops
            // duplicates across both.
            targets.insert(targets.end(), listed.begin(), listed.end());
        } else if (const auto wanted =
                       optionValue("--interface", "-i", "an interface name or address", argc, argv, i)) {
            interfaceWanted = wanted;
        } else {
            throw UsageError("unknown option '" + arg + "'");
        }
    }
    if (options.watch && options.format == Format::json) {
        throw UsageError("--watch prints a line per change: use --stream for JSON lines, not --json");
    }
    try {
        // All targets expand together here, before the interface is chosen, so requireTargetsOn
        // later gets targets that are already known to be valid.
        options.addresses = expandTargets(targets);
    } catch (const TargetError& e) {
        throw UsageError(e.what());
    }
    if (interfaceWanted) {
        options.onlyOn = chooseHostInterface(*interfaceWanted, targets);
        // Stays empty without --interface; startSearch passes it to the library either way.
        options.interfaceWanted = *interfaceWanted;
    }
    return options;
}

// The live line on a terminal's stderr: "12 devices, 1.4 s left".
class ProgressLine {
public:
    void show(size_t devices, Clock::duration left)
    {
        // The buffer holds 79 characters; even "1 device, 86400.0 s left" is far shorter.
        char text[80];
        std::snprintf(text, sizeof text, "%zu device%s, %.1f s left", devices, devices == 1 ? "" : "s",
                      std::chrono::duration<double>(left).count());
        write(text);
    }

    void erase()
    {
        // Writing an empty text prints spaces over the old one, and the carriage return then puts
        // the cursor back at the start of the blank line.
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
        // After "12 devices, 1.4 s left" (22 characters), a 21-character text gets one trailing
        // space.
        const size_t padding = m_width > text.size() ? m_width - text.size() : 0;
        std::fprintf(stderr, "\r%s%*s", text.c_str(), int(padding), "");
        std::fflush(stderr);
        m_width = text.size();
    }

    size_t m_width = 0;
};

std::string ipOf(const json& description)
{
    const auto ip = description.find("ip");
    // A missing or non-string "ip" gives "", which parseIPv4 rejects.
    return ip != description.end() && ip->is_string() ? ip->get<std::string>() : "";
}

uint32_t addressOrder(const json& description)
{
    // Descriptions without a readable address sort first as 0.
    return parseIPv4(ipOf(description)).value_or(0);
}

// The signal that asked the tool to stop (SIGINT or SIGTERM), or 0.
volatile std::sig_atomic_t stopSignal = 0;

extern "C" void onStopSignal(int signal)
{
    // The handler only stores the number; the wait loops poll it.
    stopSignal = signal;
}

int stoppedStatus()
{
    // SIGINT is 2 and SIGTERM is 15, giving the 130 and 143 that USAGE lists.
    return 128 + stopSignal;
}

// One search's replies as they arrive, and its end. The library calls it on
// its callback threads until the search has ended.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    const Interface* onlyOn = nullptr;                // --interface: other devices are left out
    std::function<void(json&& description)> arrived;  // called under the lock
    size_t listed = 0;
    int notJson = 0;
    bool ended = false;
    int32_t errorCode = TK_OK;
    std::string errorText;
    uint32_t notAsked = 0;  // addresses the search never sent a query to
};

extern "C" void onDevice(void* context, const VestraDevice* device)
{
    Collector& c = *static_cast<Collector*>(context);
    // Parsed before the lock is taken to keep the lock short; with exceptions turned off, bad text
    // yields a discarded value instead of throwing.
    json description = json::parse(device->description, nullptr, false);
    std::lock_guard<std::mutex> lock(c.mutex);
    if (description.is_discarded() || !description.is_object()) {
        ++c.notJson;
    } else if (!c.onlyOn || onInterface(*c.onlyOn, ipOf(description))) {
        ++c.listed;
        // arrived runs under c.mutex, so the device vector, the Watcher and the progress line are
        // each used by one thread at a time.
        c.arrived(std::move(description));
    }
}

extern "C" void onEnd(void* context, const VestraSearchEnd* end)
{
    Collector& c = *static_cast<Collector*>(context);
    std::lock_guard<std::mutex> lock(c.mutex);
    // Set under the lock and announced, so runToEnd's wait returns at once instead of after the
    // next interval.
    c.ended = true;
    c.errorCode = end->code;
    c.errorText = end->text;
    c.notAsked = end->notSent;
    c.changed.notify_all();
}

using SearchHandle = std::unique_ptr<VestraSearch, decltype(&vestraSearchFree)>;

// Starts the search the options ask for; its replies go to the collector.
SearchHandle startSearch(const Options& options, Collector& c)
{
    const std::string request = options.addresses.empty() ? "" : json(options.addresses).dump();
    SearchHandle search(vestraSearchNew(request.c_str()), vestraSearchFree);
    if (!search) {
        throw std::runtime_error("out of memory");
    }
    // Rounded to milliseconds with a minimum of 1: 0.0004 s rounds to 0 and becomes 1 ms, and the
    // 86400 s ceiling is 86,400,000 ms, which fits in uint32_t.
    const auto milliseconds = std::max<long long>(1, std::llround(options.waitSeconds * 1000));
    vestraSearchSetTimeout(search.get(), uint32_t(milliseconds));
    vestraSearchSetRepeats(search.get(), options.queries, VESTRA_DEFAULT_QUERY_SPACING_MS);
    vestraSearchSetInterface(search.get(), options.interfaceWanted.c_str());
    // The collector must outlive the search; callers declare it before the handle, so the handle
    // is freed first.
    vestraSearchSetCallbacks(search.get(), onDevice, onEnd, &c);
    vestraSearchStart(search.get());
    return search;
}

// Waits until the search ends or a stop signal comes, which cancels it; keeps
// the progress line up to date meanwhile. The exit status of an error that kept
// the search from sending anything, after printing it, or none.
std::optional<int> runToEnd(VestraSearch* search, Collector& c, ProgressLine* progress, Clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lock(c.mutex);
        // Wakes at least every PROGRESS_INTERVAL to redraw and to notice stopSignal, which the
        // handler sets without notifying.
        while (!c.ended && !stopSignal) {
            if (progress) {
                // The remaining time is clamped at 0 once the deadline passes before the search
                // has ended.
                progress->show(c.listed, std::max<Clock::duration>(deadline - Clock::now(), Clock::duration(0)));
            }
            c.changed.wait_for(lock, PROGRESS_INTERVAL);
        }
        if (progress) {
            progress->erase();
        }
    }
    // The lock was released just above because cancelling waits for a running callback, and
    // onDevice or onEnd may be blocked on this mutex.
    vestraSearchCancel(search);  // after a stop signal; waits for a callback that is running
    std::lock_guard<std::mutex> lock(c.mutex);
    // A stop signal before the end leaves errorCode at TK_OK, so an interrupted search still
    // prints what it found.
    if (c.errorCode == TK_OK) {
        return std::nullopt;
    }
    std::fprintf(stderr, "vestra-discover: %s (code %d)\n", c.errorText.c_str(), int(c.errorCode));
    // Only TK_ERR_NETWORK maps to status 3; every other library error exits with 2.
    return c.errorCode == TK_ERR_NETWORK ? EXIT_NO_NETWORK : EXIT_USAGE;
}

Clock::time_point deadlineAfter(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string cellText(const json& description, const char* member)
{
    const auto value = description.find(member);
    if (value == description.end()) {
        return "-";
    }
    // Strings appear without quotes, and other values appear as JSON, so the number 3 shows as 3
    // and an object shows in braces.
    return value->is_string() ? value->get<std::string>() : value->dump();
}

void printTable(FILE* out, const std::vector<json>& devices)
{
    // The address column is always present; each other column appears only when at least one
    // device has that member, and devices without it show "-".
    std::vector<std::string> members{"ip"};
    for (const char* member : TABLE_MEMBERS) {
        if (std::any_of(devices.begin(), devices.end(), [&](const json& d) { return d.contains(member); })) {
            members.push_back(member);
        }
    }
    // Row 0 holds the upper-case headings, with "ip" shown as ADDRESS.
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

void reportNotJson(const Options& options, int notJson)
{
    if (notJson > 0 && !options.quiet) {
        std::fprintf(stderr, "vestra-discover: %d answer(s) were not JSON objects and are not shown\n", notJson);
    }
}

// Addresses whose queries the library's pace still held back at the end: a
// device there may be missing from the list.
void reportNotAsked(const Options& options, uint32_t notAsked)
{
    if (notAsked > 0 && !options.quiet) {
        std::fprintf(stderr, "%u addresses not asked\n", unsigned(notAsked));
    }
}

int discover(const Options& options, FILE* out)
{
    // Declared before the collector because arrived writes to both from the callback threads.
    ProgressLine progress;
    std::vector<json> devices;
    Collector c;
    // Points into options, which outlives the search.
    c.onlyOn = options.onlyOn ? &*options.onlyOn : nullptr;
    c.arrived = [&](json&& description) {
        if (options.format == Format::stream) {
            progress.erase();  // a terminal may show both streams on one line
            std::fprintf(out, "%s\n", description.dump().c_str());
            std::fflush(out);
        }
        // Devices are kept in every format, because the sort, the table, the JSON array and the
        // counts all use them.
        devices.push_back(std::move(description));
    };
    // Taken just before the search starts, so the progress line counts down the same --timeout the
    // search was given.
    const auto deadline = deadlineAfter(options.waitSeconds);
    const SearchHandle search = startSearch(options, c);
    if (const auto failed =
            runToEnd(search.get(), c, stderrIsTerminal() && !options.quiet ? &progress : nullptr, deadline)) {
        return *failed;
    }

    std::stable_sort(devices.begin(), devices.end(),
                     [](const json& a, const json& b) { return addressOrder(a) < addressOrder(b); });
    if (options.format == Format::json) {
        std::fprintf(out, "%s\n", json(devices).dump().c_str());
    } else if (options.format == Format::table && !devices.empty()) {
        printTable(out, devices);
    }
    reportNotJson(options, c.notJson);
    reportNotAsked(options, c.notAsked);
    // An interrupted search has still printed its results above, and it returns 130 or 143 rather
    // than 0 or 1.
    if (stopSignal) {
        if (!options.quiet) {
            std::fprintf(stderr, "vestra-discover: %s; %zu device(s) answered so far\n",
                         stopSignal == SIGTERM ? "terminated" : "interrupted", devices.size());
        }
        return stoppedStatus();
    }
    // With --interface, devices on other networks were dropped in onDevice, so they do not count
    // here.
    if (devices.empty()) {
        if (!options.quiet) {
            const std::string where = options.onlyOn ? " on interface " + describe(*options.onlyOn) : "";
            std::fprintf(stderr, "vestra-discover: no device%s answered within %g s\n", where.c_str(),
                         options.waitSeconds);
        }
        return EXIT_NOT_FOUND;
    }
    // Only the table gets a closing count on stderr; JSON and stream output stand alone.
    if (options.format == Format::table && !options.quiet) {
        std::fprintf(stderr, "%zu device(s) answered within %g s\n", devices.size(), options.waitSeconds);
    }
    return 0;
}

// --watch: what the devices last said, and a line for each change.
class Watcher {
public:
    Watcher(FILE* out, Format format, unsigned roundsMissed)
        : m_out(out), m_format(format), m_roundsMissed(roundsMissed)
    {
    }

    // A description that arrived in this round.
    void seen(json&& description)
    {
        const std::string ip = ipOf(description);
        // Devices are keyed by their ip text, so descriptions without one share the key "".
        auto known = m_devices.find(ip);
        if (known == m_devices.end()) {
            print('+', ip, &description);
            m_devices.emplace(ip, Known{std::move(description), true, 0});
        } else {
            // Any difference in the whole description, not only in the table members, prints a '~'
            // line.
            if (known->second.description != description) {
                print('~', ip, &description);
                known->second.description = std::move(description);
            }
            known->second.seenThisRound = true;
        }
    }

    // Counts the devices missing from the round that ended; those that missed
    // too many rounds are gone.
    void endRound()
    {
        for (auto device = m_devices.begin(); device != m_devices.end();) {
            Known& known = device->second;
            // With --gone-after 2, a device seen in round 1 and missing from rounds 2 and 3
            // reaches 2 after round 3 and is printed as gone; a sighting in between resets the
            // count to 0.
            known.roundsMissed = known.seenThisRound ? 0 : known.roundsMissed + 1;
            known.seenThisRound = false;
            // m_roundsMissed is at least 1, so a device is never dropped in a round in which it
            // was seen.
            if (known.roundsMissed >= m_roundsMissed) {
                print('-', device->first, nullptr);
                // erase returns the next element, so the loop stays valid while removing.
                device = m_devices.erase(device);
            } else {
                ++device;
            }
        }
    }

private:
    struct Known {
        json description;
        bool seenThisRound;
        unsigned roundsMissed;
    };

    // "+ 10.0.0.7 name=door model=VK-2", or as a JSON line with --stream.
    void print(char change, const std::string& ip, const json* description)
    {
        if (m_format == Format::stream) {
            // Each stream line carries change and ip, plus the full description under "device"
            // except on a gone line.
            json line{{"change", change == '+' ? "added" : change == '~' ? "changed" : "gone"}, {"ip", ip}};
            if (description) {
                line["device"] = *description;
            }
            std::fprintf(m_out, "%s\n", line.dump().c_str());
        } else {
            std::string text = std::string(1, change) + " " + ip;
            // Only members from TABLE_MEMBERS are printed, in that order, and a gone line has just
            // the sign and the address.
            for (const char* member : TABLE_MEMBERS) {
                if (description && description->contains(member)) {
                    text += std::string(" ") + member + "=" + cellText(*description, member);
                }
            }
            std::fprintf(m_out, "%s\n", text.c_str());
        }
        std::fflush(m_out);
    }

    FILE* m_out;
    Format m_format;
    unsigned m_roundsMissed;
    std::map<std::string, Known> m_devices;
};

// Waits until the time given or a stop signal.
void sleepUntil(Clock::time_point when)
{
    // Sleeps in slices of at most PROGRESS_INTERVAL, so a stop signal ends the wait within about
    // 100 ms.
    for (auto now = Clock::now(); now < when && !stopSignal; now = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, PROGRESS_INTERVAL));
    }
}

// Rounds of searches until a stop signal; each lasts the time-out, also when
// every target answered early.
int watch(const Options& options, FILE* out)
{
    Watcher watcher(out, options.format, options.roundsMissed);
    int notJson = 0;
    while (!stopSignal) {
        // A fresh collector each round, declared before the search handle so the search is freed
        // before the collector it reports to.
        Collector c;
        c.onlyOn = options.onlyOn ? &*options.onlyOn : nullptr;
        c.arrived = [&](json&& description) { watcher.seen(std::move(description)); };
        const auto roundEnd = deadlineAfter(options.waitSeconds);
        const SearchHandle search = startSearch(options, c);
        // Watch mode draws no progress line; an error that kept a round from sending ends the
        // watch with that error's status.
        if (const auto failed = runToEnd(search.get(), c, nullptr, roundEnd)) {
            return *failed;
        }
        notJson += c.notJson;
        reportNotAsked(options, c.notAsked);
        // A round cut short by a signal is not counted, so devices are not marked missing for it.
        if (!stopSignal) {
            watcher.endRound();
            // A new round starts at most once per time-out: a search that ended early waits out
            // the rest of its round.
            sleepUntil(roundEnd);
        }
    }
    reportNotJson(options, notJson);
    // Interruption is the normal end of --watch, so the status is 0.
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
        // Help wins over version, and both are reached only after every argument has parsed
        // without error.
        if (options.help) {
            std::fputs(USAGE, out);
            return 0;
        }
        if (options.version) {
            std::fprintf(out, "vestra-discover %s\n", VESTRA_KIT_VERSION);
            return 0;
        }
        // The handlers are installed only now, after parsing and after any target file has been
        // read.
        std::signal(SIGINT, onStopSignal);
        std::signal(SIGTERM, onStopSignal);
        const int status = options.watch ? watch(options, out) : discover(options, out);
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
