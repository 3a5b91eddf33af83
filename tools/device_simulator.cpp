// vestra_device_simulator: plays one or many devices on UDP port 16601 and
// answers discovery queries, each device from its own address.
//
// It builds its packets itself (never through the library's codec) so that
// tests check the library against an independent implementation.
//
// Network safety: it starts only inside the private LAN made by scripts/privlan
// (a network namespace whose only interfaces are lo and the veth end vkd), and
// checks this before it opens any socket.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every socket, wildcard or per device, binds this port, and every reply leaves from it.
constexpr uint16_t kPort = 16601;
// Header layout as build_packet writes it: magic at 0, sequence at 4, type at 8, arg1 at 10, arg2
// at 12, body length at 16, body checksum at 20, header checksum at 22.
constexpr size_t kHeaderSize = 24;
constexpr size_t kMaxDatagram = 65507;  // largest IPv4 UDP payload
// Largest body that still fits one datagram behind the header: 65507 - 24 = 65483 bytes.
constexpr size_t kMaxBody = kMaxDatagram - kHeaderSize;
constexpr size_t kMaxBodySizeOption = 65000;
constexpr uint32_t kMagic = 0x4B524958;

// The one query devices answer, byte for byte.
constexpr uint8_t kQuery[kHeaderSize] = {0x58, 0x49, 0x52, 0x4B, 0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x88, 0x81, 0x00,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x98, 0x00};

// Generated device addresses live in the AnyIP range that privlan makes local.
constexpr uint32_t kFirstGenerated = (10u << 24) | (77u << 16) | (128u << 8) | 1u;
constexpr uint32_t kLastGenerated = (10u << 24) | (77u << 16) | (255u << 8) | 254u;
constexpr uint32_t kLanBroadcast = (10u << 24) | (77u << 16) | 0xFFFFu;

// Set only by the signal handlers, which can run only inside epoll_pwait; run reads both flags
// right after each wait returns.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_settle = 0;

void on_signal(int)
{
    g_stop = 1;
}

void on_settle(int)
{
    g_settle = 1;
}

const char kUsage[] = R"(usage: vestra_device_simulator [options]
Answers discovery queries on UDP port 16601 as one or many devices.
Runs only inside the private LAN of scripts/privlan (interfaces lo and vkd only).

Devices (default: one device, 10.77.128.1):
  --device IP        add a device with this address (repeatable)
  --devices N        add N devices at 10.77.128.1 upward (skipping .0, .255 and
                     addresses already given); --devices 0 alone: no devices
Reply body (default per device: {"model":"VK-SIM","name":"sim-<k>"}, k from 1):
  --body TEXT        this body for every device; %k becomes the device index,
                     %a its address, %% a percent sign (may be empty)
  --body-file F      the raw bytes of file F, unchanged, for every device
  --body-size N      the default object with a "pad" member so the body is
                     exactly N bytes (at most 65000)
Reply header (little-endian; defaults make a valid search reply):
  --type HEX         packet type (default 0x8855)
  --sequence N       sequence, signed 32-bit (default 0)
  --arg1 HEX         (default 0x81)
  --arg2 HEX         (default 0)
  --bad-checksums    corrupt the body and header checksums
  --raw-reply HEX    send exactly these bytes as the reply instead of a packet
Timing:
  --repeat K         send each reply K times (1 to 100, default 1)
  --delay-ms D       wait D ms after the query before answering (default 0)
  --spread-ms W      spread the devices' answers evenly over W ms (default 0: burst)
  --spread-directed  answer a query to one device's address at that device's place
                     in the --spread-ms window too (default: at once)
Output:
  --log FILE         one line per received datagram:
                     src=IP:PORT dst=IP len=N valid=0|1 hex=...
  --verbose          describe each query and each finished answer on stderr
  --help             this text

Prints READY on stdout once listening; exits 0 on SIGTERM or SIGINT. On SIGUSR1
it logs every datagram already received, then prints SETTLED on stdout: a test
reads the log after that, however late a busy machine ran the simulator.
Exit status 2: not inside the private LAN; 1: bad options or start-up failure.
)";

// explicit_devices keep their order and get the lowest indexes. body_size -1 means no padding.
// have_body without body_is_template means file bytes are sent unchanged.
struct Options {
    std::vector<uint32_t> explicit_devices;  // host order
    long generated = 0;
    bool generated_given = false;
    bool have_body = false;
    std::string body;
    bool body_is_template = false;
    long body_size = -1;
    uint16_t type = 0x8855;
    int32_t sequence = 0;
    uint16_t arg1 = 0x0081;
    uint32_t arg2 = 0;
    bool bad_checksums = false;
    bool have_raw_reply = false;
    std::vector<uint8_t> raw_reply;
    long repeat = 1;
    long delay_ms = 0;
    long spread_ms = 0;
    bool spread_directed = false;
    std::string log_path;
    bool verbose = false;
};

// Every option error ends here with exit status 1, as the usage text states.
[[noreturn]] void usage_error(const std::string& message)
{
    std::fprintf(stderr, "vestra_device_simulator: %s\n(see --help)\n", message.c_str());
    std::exit(1);
}

// Devices are held in host order, so the address is converted back to network order before
// formatting.
std::string ip_text(uint32_t host_order)
{
    in_addr a{};
    a.s_addr = htonl(host_order);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Gives host order so that range checks and by_ip_ keys compare numerically.
bool parse_ip(const std::string& text, uint32_t& out)
{
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    out = ntohl(a.s_addr);
    return true;
}

// errno is cleared first so an out-of-range strtol (ERANGE) is caught; an empty text, trailing
// characters or a value outside [lo, hi] all exit. Example: --repeat 0 fails the lo = 1 bound.
long parse_long(const std::string& name, const std::string& text, long lo, long hi, int base = 10)
{
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        usage_error(name + ": expected a number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", got '" +
                    text + "'");
    return v;
}

uint32_t parse_hex(const std::string& name, const std::string& text, uint32_t max)
{
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 16);
    // strtoull would accept a leading minus and negate the value, so '-' is refused here; base 16
    // still accepts a 0x prefix.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > max)
        usage_error(name + ": expected a hexadecimal number up to 0x" +
                    [&] {
                        char b[16];
                        std::snprintf(b, sizeof b, "%X", max);
                        return std::string(b);
                    }() +
                    ", got '" + text + "'");
    return static_cast<uint32_t>(v);
}

// Whitespace is dropped first, so "58 49" and "5849" give the same two bytes; each pair of digits
// becomes one byte, high digit first.
std::vector<uint8_t> parse_hex_bytes(const std::string& text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    if (digits.size() % 2 != 0)
        usage_error("--raw-reply: odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        int h = nib(digits[i]), l = nib(digits[i + 1]);
        if (h < 0 || l < 0)
            usage_error("--raw-reply: not a hex string");
        out.push_back(static_cast<uint8_t>(h * 16 + l));
    }
    // Checked after decoding, since the limit applies to the bytes sent and not to the digits.
    if (out.size() > kMaxDatagram)
        usage_error("--raw-reply: longer than a UDP datagram");
    return out;
}

// Options starting with -- may be given as --name value or as --name=value, split at the first
// '='; need() returns the inline value or takes the next argument.
Options parse_options(int argc, char** argv)
{
    Options o;
    bool have_body_file = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        if (arg.rfind("--", 0) == 0) {
            auto eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                inline_value = true;
            }
        }
        auto need = [&]() -> std::string {
            if (inline_value)
                return value;
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--device") {
            std::string v = need();
            uint32_t ip;
            if (!parse_ip(v, ip))
                usage_error("--device: not an IPv4 address: '" + v + "'");
            if (ip == 0 || ip == 0xFFFFFFFFu || ip == kLanBroadcast || (ip >> 28) == 0xE)
                usage_error("--device: not a unicast address: " + v);
            o.explicit_devices.push_back(ip);
        } else if (arg == "--devices") {
            o.generated = parse_long(arg, need(), 0, 32512);
            o.generated_given = true;
        } else if (arg == "--body") {
            if (o.have_body)
                usage_error("give only one of --body and --body-file");
            o.body = need();
            o.have_body = true;
            // A --body is a template that device_body expands for each device.
            o.body_is_template = true;
        } else if (arg == "--body-file") {
            if (o.have_body)
                usage_error("give only one of --body and --body-file");
            std::string path = need();
            std::ifstream f(path, std::ios::binary);
            if (!f)
                usage_error("--body-file: cannot read " + path);
            // Reads the whole file in binary, so any bytes, including NULs, pass unchanged.
            o.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            o.have_body = true;
            have_body_file = true;
        } else if (arg == "--body-size") {
            o.body_size = parse_long(arg, need(), 0, kMaxBodySizeOption);
        } else if (arg == "--type") {
            o.type = static_cast<uint16_t>(parse_hex(arg, need(), 0xFFFF));
        } else if (arg == "--sequence") {
            o.sequence = static_cast<int32_t>(parse_long(arg, need(), INT32_MIN, INT32_MAX));
        } else if (arg == "--arg1") {
            o.arg1 = static_cast<uint16_t>(parse_hex(arg, need(), 0xFFFF));
        } else if (arg == "--arg2") {
            o.arg2 = parse_hex(arg, need(), 0xFFFFFFFFu);
        } else if (arg == "--bad-checksums") {
            o.bad_checksums = true;
        } else if (arg == "--raw-reply") {
            o.raw_reply = parse_hex_bytes(need());
            o.have_raw_reply = true;
        } else if (arg == "--repeat") {
            o.repeat = parse_long(arg, need(), 1, 100);
        } else if (arg == "--delay-ms") {
            o.delay_ms = parse_long(arg, need(), 0, 3600000);
        } else if (arg == "--spread-ms") {
            o.spread_ms = parse_long(arg, need(), 0, 3600000);
        } else if (arg == "--spread-directed") {
            o.spread_directed = true;
        } else if (arg == "--log") {
            o.log_path = need();
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else {
            usage_error("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    // Combination checks run after the loop, so the order of options on the command line does not
    // matter.
    if (o.body_size >= 0 && o.have_body)
        usage_error("--body-size pads the default body; it cannot be combined with --body or --body-file");
    if (o.have_raw_reply && (o.have_body || o.body_size >= 0))
        usage_error("--raw-reply replaces the whole reply; it cannot be combined with a body option");
    // Only a body file is checked here; template bodies are measured per device after expansion in
    // setup_devices.
    if (have_body_file && o.body.size() > kMaxBody)
        usage_error("--body-file: longer than " + std::to_string(kMaxBody) + " bytes");
    return o;
}

// Refuse to run anywhere but the private LAN: a stray simulator on a real
// network would answer real discovery traffic.
bool inside_private_lan(std::string& why)
{
    // Any interface other than lo and vkd refuses the start. A namespace with lo alone passes, and
    // the driver check below runs only when vkd exists.
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) {
        why = std::string("cannot list network interfaces: ") + std::strerror(errno);
        return false;
    }
    bool ok = true;
    bool have_vkd = false;
    for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p) {
        std::string name = p->if_name;
        if (name == "vkd") {
            have_vkd = true;
        } else if (name != "lo") {
            why = "interface '" + name + "' is present";
            ok = false;
            break;
        }
    }
    if_freenameindex(list);
    if (!ok || !have_vkd)
        return ok;

    // vkd must be the veth end that privlan made, not some other interface.
    // The driver query goes through a local (AF_UNIX) socket: nothing can leave it.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("cannot check interface vkd: ") + std::strerror(errno);
        return false;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    std::strncpy(req.ifr_name, "vkd", IFNAMSIZ - 1);
    req.ifr_data = reinterpret_cast<char*>(&info);
    // The ethtool driver query fills info.driver. errno is saved first because close could
    // overwrite it.
    int rc = ioctl(fd, SIOCETHTOOL, &req);
    int err = errno;
    close(fd);
    if (rc != 0) {
        why = std::string("cannot check interface vkd: ") + std::strerror(err);
        return false;
    }
    // The driver name must be exactly "veth".
    if (std::strcmp(info.driver, "veth") != 0) {
        why = std::string("interface vkd is a '") + info.driver + "', not a veth";
        return false;
    }
    return true;
}

// Sum of the bytes taken as signed 8-bit values, wrapping at 16 bits.
uint16_t checksum(const uint8_t* data, size_t n)
{
    // Example: bytes 0x01 and 0xFF add 1 and -1, giving 0x0000; a lone 0x80 adds -128, giving
    // 0xFF80.
    uint16_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint16_t>(sum + static_cast<int8_t>(data[i]));
    return sum;
}

// Little-endian: low byte first, like put32.
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The body checksum is written at offset 20 before the header checksum is taken over bytes 0 to
// 21, so the header sum covers it; swapping these steps would change the header sum. With
// --bad-checksums each sum is XORed with a fixed nonzero pattern, so neither can match.
void build_packet(const Options& o, const std::string& body, std::vector<uint8_t>& out)
{
    // Zero-filled, so the checksum fields read 0 until they are written.
    out.assign(kHeaderSize + body.size(), 0);
    uint8_t* h = out.data();
    put32(h + 0, kMagic);
    put32(h + 4, static_cast<uint32_t>(o.sequence));
    put16(h + 8, o.type);
    put16(h + 10, o.arg1);
    put32(h + 12, o.arg2);
    put32(h + 16, static_cast<uint32_t>(body.size()));
    std::memcpy(h + kHeaderSize, body.data(), body.size());
    uint16_t body_sum = checksum(h + kHeaderSize, body.size());
    if (o.bad_checksums)
        body_sum = static_cast<uint16_t>(body_sum ^ 0x5A5A);
    put16(h + 20, body_sum);
    uint16_t header_sum = checksum(h, 22);
    if (o.bad_checksums)
        header_sum = static_cast<uint16_t>(header_sum ^ 0xA5A5);
    put16(h + 22, header_sum);
}

class Simulator {
public:
    explicit Simulator(Options o) : opt_(std::move(o)) {}

    int run();

private:
    // One pending answer to one query. A broadcast job walks devices through next from 0 to count,
    // while a directed job has count 1 and answers as device single. sent and failed count
    // datagrams, repeats included.
    struct Job {
        sockaddr_in reply_to{};
        size_t single = 0;  // device index when !all
        bool all = false;
        size_t count = 0;         // devices that answer
        size_t next = 0;          // position of the next device to answer
        // The query's arrival plus --delay-ms; due adds each device's spread offset to it.
        Clock::time_point start;  // when the first device answers
        Clock::time_point received;
        size_t sent = 0;
        size_t failed = 0;
    };

    bool setup_devices();
    std::string device_body(size_t index) const;
    bool open_sockets();
    void drain(int fd);
    void drain_all();
    void handle_datagram(const uint8_t* data, size_t len, const sockaddr_in& src, uint32_t dst);
    Clock::time_point due(const Job& job, size_t position) const;
    void send_due();
    void send_batch(Job& job, size_t count);

    Options opt_;
    // Index k here is device k+1 in bodies and messages.
    std::vector<uint32_t> devices_;               // host order
    std::unordered_map<uint32_t, size_t> by_ip_;  // address -> index
    int main_fd_ = -1;
    int epoll_fd_ = -1;
    FILE* log_ = nullptr;
    std::deque<Job> jobs_;
    // 65536 bytes holds any UDP payload, so no received datagram is truncated before it is logged.
    std::vector<uint8_t> recv_buf_ = std::vector<uint8_t>(65536);

    // Reused buffers for sendmmsg.
    static constexpr size_t kBatch = 256;
    // Slot i holds the packet of the device whose first repeat is message i; its repeats point at
    // the same bytes.
    std::vector<std::vector<uint8_t>> packets_ = std::vector<std::vector<uint8_t>>(kBatch);
    std::vector<mmsghdr> msgs_ = std::vector<mmsghdr>(kBatch);
    std::vector<iovec> iovs_ = std::vector<iovec>(kBatch);
    std::vector<sockaddr_in> dests_ = std::vector<sockaddr_in>(kBatch);
    // Aligned for cmsghdr so CMSG_DATA can write the packet-info block directly.
    struct Control {
        alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::vector<Control> controls_ = std::vector<Control>(kBatch);
};

bool Simulator::setup_devices()
{
    for (uint32_t ip : opt_.explicit_devices) {
        if (by_ip_.count(ip)) {
            std::fprintf(stderr, "vestra_device_simulator: --device %s given twice\n", ip_text(ip).c_str());
            return false;
        }
        by_ip_[ip] = devices_.size();
        devices_.push_back(ip);
    }
    long wanted = opt_.generated;
    // With neither --device nor --devices there is one generated device; --devices 0 alone leaves
    // no device at all.
    if (opt_.explicit_devices.empty() && !opt_.generated_given)
        wanted = 1;
    uint32_t ip = kFirstGenerated;
    // ip advances on every pass, but made grows only when an address is used, so skipped addresses
    // cost nothing from the count.
    for (long made = 0; made < wanted; ++ip) {
        if (ip > kLastGenerated) {
            std::fprintf(stderr, "vestra_device_simulator: --devices %ld does not fit in 10.77.128.0/17\n",
                         opt_.generated);
            return false;
        }
        uint8_t last = ip & 0xFF;
        if (last == 0 || last == 255 || by_ip_.count(ip))
            continue;
        by_ip_[ip] = devices_.size();
        devices_.push_back(ip);
        ++made;
    }
    // Every body must fit in one datagram; check now rather than at the first query.
    if (!opt_.have_raw_reply) {
        for (size_t k = 0; k < devices_.size(); ++k) {
            std::string body = device_body(k);
            // Padding can only add bytes. Device 1's unpadded body is 42 bytes, so --body-size 40
            // fails here; device 10, with a two-digit k, needs 43, so --body-size 42 fails at
            // device 10.
            if (opt_.body_size >= 0 && body.size() != static_cast<size_t>(opt_.body_size)) {
                std::fprintf(stderr,
                             "vestra_device_simulator: --body-size %ld is below the %zu bytes of the unpadded body\n",
                             opt_.body_size, body.size());
                return false;
            }
            if (body.size() > kMaxBody) {
                std::fprintf(stderr, "vestra_device_simulator: the body of device %zu is %zu bytes, more than %zu\n",
                             k + 1, body.size(), kMaxBody);
                return false;
            }
            // Without a template or padding only the first body is checked.
            if (!opt_.body_is_template && opt_.body_size < 0)
                break;  // same for every device
        }
    }
    return true;
}

std::string Simulator::device_body(size_t index) const
{
    const std::string k = std::to_string(index + 1);
    if (opt_.have_body) {
        if (!opt_.body_is_template)
            return opt_.body;
        std::string out;
        const std::string& t = opt_.body;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '%' && i + 1 < t.size()) {
                char c = t[i + 1];
                if (c == 'k') {
                    out += k;
                    ++i;
                    continue;
                }
                if (c == 'a') {
                    out += ip_text(devices_[index]);
                    ++i;
                    continue;
                }
                if (c == '%') {
                    out += '%';
                    ++i;
                    continue;
                }
            }
            out += t[i];
        }
        return out;
    }
    std::string body = "{\"model\":\"VK-SIM\",\"name\":\"sim-" + k + "\"";
    if (opt_.body_size >= 0) {
        const std::string open = ",\"pad\":\"";
        // For device 1 the prefix is 32 bytes and the pad opening 8, so fixed is 42; --body-size
        // 3000 then adds 2958 x's for exactly 3000 bytes.
        size_t fixed = body.size() + open.size() + 2;  // closing quote and brace
        size_t target = static_cast<size_t>(opt_.body_size);
        body += open + std::string(target > fixed ? target - fixed : 0, 'x') + "\"";
    }
    return body + "}";
}

bool Simulator::open_sockets()
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        std::perror("vestra_device_simulator: epoll_create1");
        return false;
    }
    // Binds one UDP socket to addr:16601 and adds it to epoll. On failure it returns -1 with errno
    // restored from the failing call, so the caller can report it.
    auto make_socket = [&](uint32_t addr, bool big) -> int {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        int one = 1;
        // Several simulators may share one device namespace: each gets every
        // broadcast on its wildcard socket, and directed queries reach the
        // socket bound to the device's own address.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // IP_PKTINFO makes recvmsg report each datagram's destination address, which decides
        // between a broadcast and a directed query.
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        if (big) {
            // 64 MiB buffers let large bursts queue. The FORCE options exceed the system cap only
            // with privilege; otherwise the plain option is tried, which the kernel caps.
            int size = 64 << 20;
            if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        sa.sin_addr.s_addr = htonl(addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        return fd;
    };

    // The wildcard socket receives the broadcasts, and send_batch sends every reply through it.
    main_fd_ = make_socket(INADDR_ANY, true);
    if (main_fd_ < 0) {
        std::fprintf(stderr, "vestra_device_simulator: cannot listen on 0.0.0.0:%u: %s\n", kPort, std::strerror(errno));
        return false;
    }

    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // One descriptor per device plus 64 spare for the wildcard socket, epoll, the log and the
    // standard streams.
    rlim_t need = devices_.size() + 64;
    if (lim.rlim_cur < need) {
        lim.rlim_cur = std::min<rlim_t>(need, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    // When the limit cannot be raised, the per-device sockets are skipped and start-up still
    // succeeds.
    if (lim.rlim_cur < need) {
        std::fprintf(stderr, "vestra_device_simulator: warning: open-file limit too low for one socket per device; "
                             "directed queries are still answered, but only while this is the only simulator "
                             "in its namespace\n");
        return true;
    }
    // These descriptors are not stored anywhere else; epoll keeps them, and drain reads whichever
    // one is ready.
    for (uint32_t ip : devices_) {
        if (make_socket(ip, false) < 0) {
            if (errno == EADDRNOTAVAIL)
                std::fprintf(stderr,
                             "vestra_device_simulator: %s is not an address of this network namespace "
                             "(privlan makes 10.77.128.0/17 local on the device side)\n",
                             ip_text(ip).c_str());
            else
                std::fprintf(stderr, "vestra_device_simulator: cannot listen on %s:%u: %s\n", ip_text(ip).c_str(),
                             kPort, std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Reads without blocking until the socket is empty, so one wake-up handles every queued datagram.
void Simulator::drain(int fd)
{
    for (;;) {
        sockaddr_in src{};
        iovec iov{recv_buf_.data(), recv_buf_.size()};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &src;
        msg.msg_namelen = sizeof src;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // EAGAIN, or an error queued by an earlier send
        }
        // Without a packet-info message dst stays 0, which is neither a broadcast nor a device, so
        // the query is ignored after logging.
        uint32_t dst = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dst = ntohl(info.ipi_addr.s_addr);
            }
        }
        handle_datagram(recv_buf_.data(), static_cast<size_t>(n), src, dst);
    }
}

// Polls with a zero time-out until nothing is ready, so every datagram already queued is logged
// before SETTLED is printed.
void Simulator::drain_all()
{
    epoll_event events[64];
    for (int n; (n = epoll_wait(epoll_fd_, events, 64, 0)) > 0;) {
        for (int i = 0; i < n; ++i)
            drain(events[i].data.fd);
    }
}

void Simulator::handle_datagram(const uint8_t* data, size_t len, const sockaddr_in& src, uint32_t dst)
{
    // A valid query is exactly 24 bytes matching kQuery; every datagram is logged first, valid or
    // not.
    const bool valid = len == kHeaderSize && std::memcmp(data, kQuery, kHeaderSize) == 0;
    const std::string src_text = ip_text(ntohl(src.sin_addr.s_addr)) + ":" + std::to_string(ntohs(src.sin_port));
    const std::string dst_text = ip_text(dst);
    if (log_ != nullptr) {
        std::string hex;
        hex.reserve(len * 2);
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < len; ++i) {
            hex += digits[data[i] >> 4];
            hex += digits[data[i] & 15];
        }
        std::fprintf(log_, "src=%s dst=%s len=%zu valid=%d hex=%s\n", src_text.c_str(), dst_text.c_str(), len,
                     valid ? 1 : 0, hex.c_str());
        // Flushed line by line, so a test that reads the log after SETTLED sees every line.
        std::fflush(log_);
    }
    if (!valid) {
        if (opt_.verbose)
            std::fprintf(stderr, "sim: invalid query (%zu bytes) from %s to %s: ignored\n", len, src_text.c_str(),
                         dst_text.c_str());
        return;
    }
    Job job;
    job.reply_to = src;
    job.received = Clock::now();
    job.start = job.received + std::chrono::milliseconds(opt_.delay_ms);
    if (dst == 0xFFFFFFFFu || dst == kLanBroadcast) {
        job.all = true;
        job.count = devices_.size();
    } else {
        auto it = by_ip_.find(dst);
        if (it == by_ip_.end()) {
            if (opt_.verbose)
                std::fprintf(stderr, "sim: query from %s to %s, which is no device here: ignored\n", src_text.c_str(),
                             dst_text.c_str());
            return;
        }
        job.single = it->second;
        job.count = 1;
    }
    if (opt_.verbose)
        std::fprintf(stderr, "sim: query from %s to %s: %zu device(s) answer\n", src_text.c_str(), dst_text.c_str(),
                     job.count);
    // Nothing is sent here; send_due answers once the job is due.
    jobs_.push_back(job);
}

Clock::time_point Simulator::due(const Job& job, size_t position) const
{
    // With no spread, no devices, or a directed query without --spread-directed, every device is
    // due at start.
    if (opt_.spread_ms == 0 || devices_.empty() || (!job.all && !opt_.spread_directed))
        return job.start;
    // Each device has its place, by index, evenly spaced over [start, start + W).
    const size_t place = job.all ? position : job.single;
    // Example: --spread-ms 100 with 4 devices puts places 0 to 3 at 0, 25, 50 and 75 ms. A
    // directed query uses the device's own index, so it lands where that device would fall in a
    // broadcast.
    auto offset = std::chrono::microseconds(static_cast<long long>(opt_.spread_ms) * 1000 *
                                            static_cast<long long>(place) / static_cast<long long>(devices_.size()));
    return job.start + offset;
}

// Builds up to count devices' replies, with all their repeats, and hands them to the kernel in
// sendmmsg calls; job.next moves past each device queued.
void Simulator::send_batch(Job& job, size_t count)
{
    size_t n = 0;
    size_t bytes = 0;
    size_t devices_in_batch = 0;
    const size_t repeat = static_cast<size_t>(opt_.repeat);
    const auto now = Clock::now();
    // All repeats of a device go in the same batch, and filling stops at 8 MiB. With --repeat 3 at
    // most 85 devices fit, giving 255 messages.
    while (devices_in_batch < count && n + repeat <= kBatch && bytes < (8u << 20)) {
        size_t index = job.all ? job.next : job.single;
        std::vector<uint8_t>& pkt = packets_[n];
        if (opt_.have_raw_reply)
            pkt = opt_.raw_reply;
        else
            build_packet(opt_, device_body(index), pkt);
        for (size_t r = 0; r < repeat; ++r, ++n) {
            iovs_[n] = iovec{pkt.data(), pkt.size()};
            dests_[n] = job.reply_to;
            cmsghdr* c = reinterpret_cast<cmsghdr*>(controls_[n].buf);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // Sending through the wildcard socket with ipi_spec_dst set makes each reply come from
            // its own device's address.
            info.ipi_spec_dst.s_addr = htonl(devices_[index]);  // the device's address as source
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            msghdr& m = msgs_[n].msg_hdr;
            m = msghdr{};
            m.msg_name = &dests_[n];
            m.msg_namelen = sizeof(sockaddr_in);
            m.msg_iov = &iovs_[n];
            m.msg_iovlen = 1;
            m.msg_control = controls_[n].buf;
            m.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            bytes += pkt.size();
        }
        ++job.next;
        ++devices_in_batch;
        if (!job.all)
            break;
        // In a spread broadcast the batch ends at the first device not yet due, and a later
        // send_due pass resumes from there.
        if (job.next < job.count && due(job, job.next) > now)
            break;
    }
    size_t off = 0;
    while (off < n) {
        // sendmmsg may send only part of the batch, so the loop resumes at off until every message
        // has been sent or skipped.
        int r = sendmmsg(main_fd_, msgs_.data() + off, static_cast<unsigned>(n - off), 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // Report the failed datagram, skip it, keep going with the rest.
            const in_pktinfo* info =
                reinterpret_cast<const in_pktinfo*>(CMSG_DATA(reinterpret_cast<cmsghdr*>(controls_[off].buf)));
            std::fprintf(stderr, "vestra_device_simulator: reply from %s failed: %s\n",
                         ip_text(ntohl(info->ipi_spec_dst.s_addr)).c_str(), std::strerror(errno));
            ++job.failed;
            ++off;
            continue;
        }
        off += static_cast<size_t>(r);
        job.sent += static_cast<size_t>(r);
    }
}

// For each job, sends batches while its next device is due and drops the job once every device has
// answered. Jobs with devices still to come stay queued, and run sets its wait from their due
// times.
void Simulator::send_due()
{
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        Job& job = *it;
        while (job.next < job.count && due(job, job.next) <= Clock::now() && !g_stop)
            send_batch(job, job.count - job.next);
        if (job.next >= job.count) {
            if (opt_.verbose) {
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - job.start).count();
                std::fprintf(stderr, "sim: answered %s:%u with %zu datagram(s) (%zu failed) in %.1f ms\n",
                             ip_text(ntohl(job.reply_to.sin_addr.s_addr)).c_str(), ntohs(job.reply_to.sin_port),
                             job.sent, job.failed, ms);
            }
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

int Simulator::run()
{
    if (!setup_devices())
        return 1;
    if (!opt_.log_path.empty()) {
        // Opened for appending, so earlier lines and other writers to the same file are kept.
        log_ = std::fopen(opt_.log_path.c_str(), "a");
        if (log_ == nullptr) {
            std::fprintf(stderr, "vestra_device_simulator: cannot open log %s: %s\n", opt_.log_path.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    if (!open_sockets())
        return 1;

    // Printed only after every socket is bound, so queries sent after READY find the port open.
    std::printf("READY\n");
    std::fflush(stdout);
    if (opt_.verbose && !devices_.empty())
        std::fprintf(stderr, "sim: %zu device(s), %s to %s\n", devices_.size(), ip_text(devices_.front()).c_str(),
                     ip_text(devices_.back()).c_str());

    // The current mask, which main set to block the three signals, minus those three: they are
    // delivered only inside epoll_pwait.
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGUSR1);
    std::vector<epoll_event> events(64);
    while (!g_stop) {
        // -1 with no jobs: wait only for datagrams or signals.
        int timeout = -1;
        if (!jobs_.empty()) {
            auto next = Clock::time_point::max();
            for (const Job& job : jobs_)
                next = std::min(next, due(job, job.next));
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            // Example: the next device due in 2.3 ms gives 3 ms after rounding up, an overdue one
            // gives 0, and anything past a second is capped at 1000 ms.
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 1000)));
        }
        // Signals are blocked except inside this wait, so a stop request is never missed.
        int n = epoll_pwait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout, &wait_mask);
        // A signal ends the wait with EINTR; n < 0 then skips the reads, and the flags are checked
        // below.
        if (n < 0 && errno != EINTR) {
            std::perror("vestra_device_simulator: epoll_pwait");
            return 1;
        }
        for (int i = 0; i < n; ++i)
            drain(events[i].data.fd);
        if (g_settle) {
            g_settle = 0;
            drain_all();
            std::printf("SETTLED\n");
            std::fflush(stdout);
        }
        send_due();
    }
    if (opt_.verbose)
        std::fprintf(stderr, "sim: stopped\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Options are parsed before the LAN check, so --help and option errors work anywhere.
    Options options = parse_options(argc, argv);

    std::string why;
    if (!inside_private_lan(why)) {
        std::fprintf(stderr,
                     "vestra_device_simulator: refusing to start: this is not the private LAN (%s).\n"
                     "Run it through scripts/privlan (--sim) or scripts/privlan-device.\n",
                     why.c_str());
        return 2;
    }

    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR1);
    // Blocked before the handlers are installed, so a signal during start-up stays pending until
    // the first epoll_pwait.
    sigprocmask(SIG_BLOCK, &block, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_settle;
    sigaction(SIGUSR1, &sa, nullptr);
    // Writing to a closed output pipe then gives an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);

    Simulator sim(std::move(options));
    return sim.run();
}
