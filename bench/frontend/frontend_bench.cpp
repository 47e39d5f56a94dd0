// Figures of the running media manager, each beside its anchor from the same run:
//   ping   round trips per second and p50/p99 with 1 and 64 clients, beside a plain Unix-socket echo
//          of the same bytes;
//   adds   10,000 AddMediaReference of distinct files with a generator that answers at once (the
//          scripted one): time to the last reply and to the last ready status, beside 10,000
//          pipelined Pings on the same connection;
//   clips  snapshots of N real 1080p clips through the whole program, beside ffmpegthumbnailer run
//          once per clip for the same frame;
//   rss    resident memory of an idle media manager with 1 and with 10 open workspaces, beside its
//          idle media generator child;
//   stuck  resident memory while a client that never reads has 100,000 notifications waiting for
//          it, beside the idle figure of the same run; then, on a 250,000-reference show, 10 and 50
//          clients that send Start and ChangeShowDirectory and never read: the peak resident memory
//          (and per client) beside idle, and the p50 and maximum of a reading client's Pings
//          meanwhile beside its Pings while idle;
//   announce  resident memory with 300 connections that each announce a 1 MiB packet and send one
//          byte, and 10 s after they closed, beside the idle figure of the same run;
//   removed  resident memory 10 s after a 100,000-reference show was listed and removed, beside
//          the idle figure of the same run;
//   slow   on a 250,000-reference show: a Start of a one-reference show by another client while 8
//          and 50 clients read their Start of the big show at 10 kB/s, beside the same Start while
//          idle; and the time and the program's CPU of a big Start read at once, beside the same
//          run of the program named in MEDIAHOLD_BENCH_ANCHOR (the build before, for instance).
// Usage: frontend_bench <ping|adds|clips|rss|stuck|announce|removed|slow|all> [clip count, or for
// stuck the seconds the stuck clients stay (default 60)]; `lists` runs the second part of stuck alone.
// Build in Release.

#include "program_client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace mediahold::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the program under measurement ---------------------------------------------------------------

struct Instance : RunningProgram {
    using RunningProgram::RunningProgram;

    fs::path show(const std::string& name) const {
        fs::path path = dir.path() / name;
        fs::create_directories(path / "Media" / "Assets");
        return path;
    }
    // A connection after the handshake and a successful Start.
    int client(const fs::path& show_dir) const { return started(socket, show_dir); }
};

fs::path scripted_program() { return fs::path(SCRIPTED_PROGRAM_DIR) / "mediahold"; }

// ---- ping ---------------------------------------------------------------------------------------

struct Rates {
    double per_second = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// `clients` threads, each doing `rounds` request/answer round trips of `request` on its own socket.
Rates round_trips(const std::vector<int>& fds, const Bytes& request, std::size_t answer_size, int rounds) {
    std::vector<std::vector<double>> latencies(fds.size());
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        threads.emplace_back([&, i] {
            Bytes answer(answer_size);
            latencies[i].reserve(static_cast<std::size_t>(rounds));
            ++ready;
            while (!go) std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                const auto start = Clock::now();
                send_all(fds[i], request);
                read_all(fds[i], answer.data(), answer.size());
                latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    while (ready < static_cast<int>(fds.size())) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = seconds_since(start);
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Rates rates;
    rates.per_second = static_cast<double>(all.size()) / elapsed;
    rates.p50_us = all[all.size() / 2];
    rates.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return rates;
}

// The anchor: a server that echoes every byte it reads, one thread per client.
struct EchoServer {
    holdkit::testing::TempDir dir;
    fs::path path = dir.path() / "echo.sock";
    int listener = -1;
    std::vector<std::thread> threads;
    explicit EchoServer(std::size_t clients) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fail("bind echo");
        ::listen(listener, 128);
        threads.emplace_back([this, clients] {
            for (std::size_t i = 0; i < clients; ++i) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                threads_inner.emplace_back([fd] {
                    std::uint8_t buffer[4096];
                    for (;;) {
                        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                        if (n <= 0) break;
                        send_all(fd, buffer, static_cast<std::size_t>(n));
                    }
                    ::close(fd);
                });
            }
        });
    }
    ~EchoServer() {
        for (auto& t : threads) t.join();
        for (auto& t : threads_inner) t.join();
        ::close(listener);
    }
    std::vector<std::thread> threads_inner;
};

void bench_ping() {
    Instance instance(scripted_program());
    const fs::path show = instance.show("show");
    const Bytes request = framed(proto::testing::encode_request("ping-0001", hw::Ping{42}));
    hw::ServerMessage pong_message;
    {
        const int fd = instance.client(show);
        send_all(fd, request);
        const Bytes pong = read_packet(fd);
        pong_message = *proto::testing::decode_server_message(pong);
        ::close(fd);
    }
    const std::size_t answer_size = framed(hw::encode_server_message(pong_message)).size();
    std::printf("ping: request %zu bytes, answer %zu bytes\n", request.size(), answer_size);
    for (const auto& [clients, rounds] : std::vector<std::pair<std::size_t, int>>{{1, 20000}, {64, 500}}) {
        std::vector<int> fds;
        for (std::size_t i = 0; i < clients; ++i) fds.push_back(instance.client(show));
        const Rates ours = round_trips(fds, request, answer_size, rounds);
        for (int fd : fds) ::close(fd);

        // The same bytes back and forth through a plain echo.
        EchoServer echo(clients);
        std::vector<int> echo_fds;
        for (std::size_t i = 0; i < clients; ++i) echo_fds.push_back(connect_to(echo.path));
        const Bytes echo_request = request;
        Bytes padded = echo_request;
        padded.resize(std::max(request.size(), answer_size), 0);
        const Rates anchor = round_trips(echo_fds, padded, padded.size(), rounds);
        for (int fd : echo_fds) ::shutdown(fd, SHUT_RDWR), ::close(fd);

        std::printf("ping, %3zu client(s): %9.0f round trips/s  p50 %7.1f us  p99 %7.1f us | raw echo %9.0f/s  "
                    "p50 %6.1f us  p99 %6.1f us | rate ratio %.2f, p99 %s 1 ms\n",
                    clients, ours.per_second, ours.p50_us, ours.p99_us, anchor.per_second, anchor.p50_us,
                    anchor.p99_us, ours.per_second / anchor.per_second, ours.p99_us < 1000 ? "under" : "over");
    }
}

// ---- 10,000 adds --------------------------------------------------------------------------------

void bench_adds() {
    constexpr int kCount = 10000;
    Instance instance(scripted_program());
    const fs::path show = instance.show("show");
    std::vector<std::string> uuids;
    for (int i = 0; i < kCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "clip%05d.mp4", i);
        std::ofstream(show / "Media" / "Assets" / name) << "x";
        char uuid[40];
        std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-8000-%012d", i);
        uuids.push_back(uuid);
    }
    const int fd = instance.client(show);

    // Anchor: the same number of pipelined Pings on this connection.
    Bytes pings;
    for (int i = 0; i < kCount; ++i) {
        const Bytes one = framed(proto::testing::encode_request(std::to_string(i), hw::Ping{i}));
        pings.insert(pings.end(), one.begin(), one.end());
    }
    auto start = Clock::now();
    std::thread ping_sender([&] { send_all(fd, pings); });
    for (int i = 0; i < kCount; ++i) read_packet(fd);
    ping_sender.join();
    const double ping_seconds = seconds_since(start);

    Bytes adds;
    for (int i = 0; i < kCount; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "clip%05d.mp4", i);
        hw::AddMediaReference add;
        add.uuid = uuids[static_cast<std::size_t>(i)];
        add.url = (show / "Media" / "Assets" / name).string();
        const Bytes one = framed(proto::testing::encode_request(std::to_string(i), add));
        adds.insert(adds.end(), one.begin(), one.end());
    }
    start = Clock::now();
    std::thread add_sender([&] { send_all(fd, adds); });
    int replies = 0, ready = 0, errors = 0;
    double last_reply = 0, last_ready = 0;
    while (replies < kCount || ready + errors < kCount) {
        auto message = read_message(fd);
        if (auto* reply = std::get_if<hw::ReplyEnvelope>(&*message.payload)) {
            if (std::holds_alternative<hw::ErrorReply>(*reply->result)) fail("an add was refused");
            if (++replies == kCount) last_reply = seconds_since(start);
            continue;
        }
        const auto& status = std::get<hw::Notification>(*message.payload).status;
        if (status && status->state && std::holds_alternative<hw::SnapshotReady>(*status->state)) ++ready;
        if (status && status->state && std::holds_alternative<hw::SnapshotError>(*status->state)) ++errors;
        if (ready + errors == kCount) last_ready = seconds_since(start);
    }
    add_sender.join();
    ::close(fd);
    std::printf("adds: %d AddMediaReference: all replies %.2f s (goal < 2 s), all ready %.2f s (goal < 5 s), %d "
                "errors | %d pipelined Pings %.2f s | ratio replies/pings %.1f\n",
                kCount, last_reply, last_ready, errors, kCount, ping_seconds, last_reply / ping_seconds);
}

// ---- real 1080p clips ---------------------------------------------------------------------------

int run(const std::string& command) { return std::system(command.c_str()); }

void bench_clips(int count) {
    if (run("command -v ffmpegthumbnailer >/dev/null 2>&1") != 0) {
        std::printf("clips: installing ffmpegthumbnailer\n");
        if (run("apt-get install -y --no-install-recommends ffmpegthumbnailer >/dev/null 2>&1") != 0) {
            fail("ffmpegthumbnailer is missing and cannot be installed");
        }
    }
    Instance instance(fs::path(MEDIAHOLD_EXE));
    const fs::path show = instance.show("show");
    const fs::path assets = show / "Media" / "Assets";
    // One 1080p clip, copied under distinct names: distinct files, the same work each.
    const fs::path source = instance.dir.path() / "source.mp4";
    if (run("ffmpeg -v error -y -f lavfi -i testsrc2=s=1920x1080:d=2:r=25 -pix_fmt yuv420p '" + source.string() +
            "' </dev/null") != 0) {
        fail("ffmpeg could not make the clip");
    }
    std::vector<fs::path> clips;
    for (int i = 0; i < count; ++i) {
        clips.push_back(assets / ("clip" + std::to_string(i) + ".mp4"));
        fs::copy_file(source, clips.back());
    }

    const int fd = instance.client(show);
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-9000-%012d", i);
        hw::AddMediaReference add;
        add.uuid = uuid;
        add.url = clips[static_cast<std::size_t>(i)].string();
        send_all(fd, framed(proto::testing::encode_request(std::to_string(i), add)));
    }
    int done = 0, errors = 0;
    while (done < count) {
        auto message = read_message(fd);
        auto* notification = std::get_if<hw::Notification>(&*message.payload);
        if (!notification || !notification->status || !notification->status->state) continue;
        if (std::holds_alternative<hw::SnapshotReady>(*notification->status->state)) ++done;
        if (std::holds_alternative<hw::SnapshotError>(*notification->status->state)) ++done, ++errors;
    }
    const double ours = seconds_since(start);
    ::close(fd);

    const fs::path out = instance.dir.path() / "thumbs";
    fs::create_directories(out);
    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        // The same frame as the media manager's default snapshot: the first one, at full size.
        if (run("ffmpegthumbnailer -i '" + clips[static_cast<std::size_t>(i)].string() + "' -o '" +
                (out / (std::to_string(i) + ".jpg")).string() + "' -s 0 -t 0 >/dev/null 2>&1") != 0) {
            fail("ffmpegthumbnailer failed");
        }
    }
    const double anchor = seconds_since(start);
    std::printf("clips: %d 1080p clips: %.1f files/s (%d errors) | ffmpegthumbnailer per clip %.1f files/s | ratio "
                "%.2f (goal >= 3)\n",
                count, count / ours, errors, count / anchor, anchor / ours);
}

// ---- resident memory ----------------------------------------------------------------------------

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}
pid_t child_of(pid_t parent) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) return std::stoi(name);
    }
    return -1;
}

void bench_rss() {
    Instance instance(fs::path(MEDIAHOLD_EXE));
    std::vector<int> fds;
    auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(2)); };
    fds.push_back(instance.client(instance.show("show0")));
    settle();
    const long one = rss_kib(instance.pid);
    const long generator = rss_kib(child_of(instance.pid));
    for (int i = 1; i < 10; ++i) fds.push_back(instance.client(instance.show("show" + std::to_string(i))));
    settle();
    const long ten = rss_kib(instance.pid);
    for (int fd : fds) ::close(fd);
    std::printf("rss: idle media manager with 1 workspace %.1f MB (goal < 30 MB), with 10 workspaces %.1f MB | idle "
                "media generator child %.1f MB | ratios %.2f and %.2f\n",
                one / 1024.0, ten / 1024.0, generator / 1024.0, static_cast<double>(one) / generator,
                static_cast<double>(ten) / generator);
}

// ---- memory under a client that does not read, many announced packets, large work --------------

double mib(long kib) { return kib / 1024.0; }

// Resident memory once the program has had `seconds` to settle.
long settled_rss(const Instance& instance, int seconds) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return rss_kib(instance.pid);
}

std::string reference_uuid(int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-a000-%012d", i);
    return uuid;
}

// Sends the framed requests through `fd` from another thread and reads until all `requests`
// replies have come and `heard` (given each status) says every status it waits for has come too.
void send_and_read(int fd, const Bytes& framed_requests, int requests, const char* refused,
                   const std::function<bool(const hw::ReferenceStatus&)>& heard) {
    std::thread sender([&] { send_all(fd, framed_requests); });
    int replies = 0;
    bool all_heard = false;
    while (replies < requests || !all_heard) {
        auto message = read_message(fd);
        if (auto* reply = std::get_if<hw::ReplyEnvelope>(&*message.payload)) {
            if (std::holds_alternative<hw::ErrorReply>(*reply->result)) fail(refused);
            ++replies;
            continue;
        }
        const auto& status = std::get<hw::Notification>(*message.payload).status;
        if (status && heard(*status)) all_heard = true;
    }
    sender.join();
}

// `count` references to one media file, added through `fd` with pipelined requests; returns once
// every reply and the status of every new reference has come back.
void add_references(int fd, const fs::path& media, int count) {
    Bytes adds;
    for (int i = 0; i < count; ++i) {
        hw::AddMediaReference add;
        add.uuid = reference_uuid(i);
        add.url = media.string();
        const Bytes one = framed(proto::testing::encode_request(std::to_string(i), add));
        adds.insert(adds.end(), one.begin(), one.end());
    }
    std::set<std::string> heard;
    send_and_read(fd, adds, count, "an add was refused", [&](const hw::ReferenceStatus& status) {
        heard.insert(status.uuid);
        return static_cast<int>(heard.size()) == count;
    });
}

// Removes references 0 to count-1 through `fd` in requests that stay under the packet limit;
// returns once every reply and every removed status has come back.
void remove_references(int fd, int count) {
    constexpr int kPerRequest = 20000;
    Bytes removes;
    int requests = 0;
    for (int first = 0; first < count; first += kPerRequest, ++requests) {
        hw::RemoveMediaReferences remove;
        for (int i = first; i < std::min(count, first + kPerRequest); ++i) remove.uuid.push_back(reference_uuid(i));
        const Bytes one = framed(proto::testing::encode_request("remove" + std::to_string(first), remove));
        removes.insert(removes.end(), one.begin(), one.end());
    }
    int removed = 0;
    send_and_read(fd, removes, requests, "a remove was refused", [&](const hw::ReferenceStatus& status) {
        if (status.state && std::holds_alternative<hw::ReferenceRemoved>(*status.state)) ++removed;
        return removed == count;
    });
}

// A show with one media file that every reference of a burst points at.
fs::path one_clip(const fs::path& show) {
    const fs::path media = show / "Media" / "Assets" / "clip.mp4";
    std::ofstream(media) << "x";
    return media;
}

void bench_stuck() {
    constexpr int kCount = 100000;
    Instance instance(scripted_program());
    const fs::path show = instance.show("show");
    const fs::path media = one_clip(show);
    const int reading = instance.client(show);
    const long idle = settled_rss(instance, 2);
    // Started, then never reads again.
    const int stuck = instance.client(show);
    add_references(reading, media, kCount);
    // Past the idle trim, so what stays is what the stuck client holds and the work left behind.
    const long loaded = settled_rss(instance, 5);
    ::close(stuck);
    ::close(reading);
    std::printf("stuck: %d notifications for a client that never reads: %.1f MiB | idle %.1f MiB | ratio %.2f, "
                "rise %.1f MiB\n",
                kCount, mib(loaded), mib(idle), static_cast<double>(loaded) / idle, mib(loaded - idle));
}

// ---- clients that ask for lists and never read them ----------------------------------------------

// A connection after the handshake that has sent Start and ChangeShowDirectory for `show`.
int listing_client(const fs::path& socket, const fs::path& show) {
    const int fd = greeted(socket);
    hw::Start start;
    start.show_directory = show.string();
    hw::ChangeShowDirectory change;
    change.path = show.string();
    Bytes requests = framed(proto::testing::encode_request("start", start));
    const Bytes second = framed(proto::testing::encode_request("change", change));
    requests.insert(requests.end(), second.begin(), second.end());
    send_all(fd, requests);
    return fd;
}

struct Latency {
    double p50_ms = 0;
    double max_ms = 0;
    std::size_t count = 0;
};

// Ping round trips on `fd`, one after another, on a thread of its own until stop().
class Pinging {
public:
    explicit Pinging(int fd) : thread_([this, fd] { run(fd); }) {}
    Latency stop() {
        stop_ = true;
        thread_.join();
        std::sort(latencies_.begin(), latencies_.end());
        Latency latency;
        latency.count = latencies_.size();
        if (!latencies_.empty()) {
            latency.p50_ms = latencies_[latencies_.size() / 2];
            latency.max_ms = latencies_.back();
        }
        return latency;
    }

private:
    void run(int fd) {
        const Bytes request = framed(proto::testing::encode_request("ping", hw::Ping{7}));
        while (!stop_) {
            const auto start = Clock::now();
            send_all(fd, request);
            for (;;) {
                auto message = read_message(fd);
                if (std::holds_alternative<hw::ReplyEnvelope>(*message.payload)) break;
            }
            latencies_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<double> latencies_;
    std::thread thread_;
};

// A client after the handshake and a Start on `show`, and the size of the list it got.
std::pair<int, std::size_t> listed_client(const Instance& instance, const fs::path& show) {
    const int fd = greeted(instance.socket);
    hw::Start request;
    request.show_directory = show.string();
    send_all(fd, framed(proto::testing::encode_request("start", request)));
    return {fd, read_packet(fd).size()};
}

void bench_stuck_lists(int seconds) {
    constexpr int kCount = 250000;
    auto home = std::make_shared<holdkit::testing::TempDir>();
    fs::path show;
    double built = 0;
    {
        Instance instance(scripted_program(), home);
        show = instance.show("show");
        const fs::path media = one_clip(show);
        const auto start = Clock::now();
        const int builder = instance.client(show);
        add_references(builder, media, kCount);
        ::close(builder);
        built = seconds_since(start);
    }
    // Each count of stuck clients on a program of its own, with its own idle figures: what the
    // clients of one count asked for is not left for the next.
    for (int clients : {10, 50}) {
        Instance instance(scripted_program(), home);
        const auto [reader, list_bytes] = listed_client(instance, show);
        const long idle = settled_rss(instance, 3);
        Pinging idle_pings(reader);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const Latency quiet = idle_pings.stop();

        Pinging pings(reader);
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i) fds.push_back(listing_client(instance.socket, show));
        long peak = 0;
        const auto start = Clock::now();
        while (seconds_since(start) < seconds) {
            peak = std::max(peak, rss_kib(instance.pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const long last = rss_kib(instance.pid);
        const Latency busy = pings.stop();
        for (int fd : fds) ::close(fd);
        ::close(reader);
        std::printf("stuck lists: %d references (built in %.0f s), a list %.1f MiB; %2d clients that never read, for "
                    "%d s: peak %.1f MiB (goal < 1024 for 50), %.1f MiB at the end | idle %.1f MiB | ratio %.2f, "
                    "%.1f MiB per client | Ping p50 %.2f ms, max %.1f ms (goal < 100 for 50; %zu Pings) | idle p50 "
                    "%.2f ms, max %.1f ms | ratios %.1f, %.1f\n",
                    kCount, built, list_bytes / 1048576.0, clients, seconds, mib(peak), mib(last), mib(idle),
                    static_cast<double>(peak) / idle, mib(peak - idle) / clients, busy.p50_ms, busy.max_ms, busy.count,
                    quiet.p50_ms, quiet.max_ms, busy.p50_ms / quiet.p50_ms, busy.max_ms / quiet.max_ms);
    }
}

// A connection after the handshake that announces a packet of `length` bytes and sends one.
int announcing_client(const fs::path& socket, std::uint64_t length) {
    const int fd = greeted(socket);
    const auto header = holdkit::pipes::encode_packet_length(length);
    send_all(fd, header.data(), header.size());
    const std::uint8_t one = 0;
    send_all(fd, &one, 1);
    return fd;
}

void bench_announce() {
    constexpr int kClients = 300;
    Instance instance(scripted_program());
    const long idle = settled_rss(instance, 2);
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) fds.push_back(announcing_client(instance.socket, holdkit::pipes::MAX_PACKET_SIZE));
    const long held = settled_rss(instance, 2);
    for (int fd : fds) ::close(fd);
    const long after = settled_rss(instance, 10);
    std::printf("announce: %d connections announcing 1 MiB: %.1f MiB, rise %.1f MiB (goal < 30 MiB) | idle %.1f "
                "MiB | ratio %.2f; 10 s after they closed %.1f MiB, ratio %.2f\n",
                kClients, mib(held), mib(held - idle), mib(idle), static_cast<double>(held) / idle, mib(after),
                static_cast<double>(after) / idle);
}

void bench_removed() {
    constexpr int kCount = 100000;
    Instance instance(scripted_program());
    const fs::path show = instance.show("show");
    const fs::path media = one_clip(show);
    const int fd = instance.client(show);
    const long idle = settled_rss(instance, 2);
    add_references(fd, media, kCount);
    // Listed: a second client's Start answers with every reference.
    const int lister = instance.client(show);
    ::close(lister);
    remove_references(fd, kCount);
    const long peak = rss_kib(instance.pid);
    const long after = settled_rss(instance, 10);
    ::close(fd);
    std::printf("removed: %d references listed and removed: right after %.1f MiB, 10 s later %.1f MiB | idle %.1f "
                "MiB | ratio %.2f (goal <= 1.5)\n",
                kCount, mib(peak), mib(after), mib(idle), static_cast<double>(after) / idle);
}

// ---- clients that read their lists slowly ---------------------------------------------------------

// A 250,000-reference show and a one-reference show, built by a program that is stopped again.
struct SlowShows {
    std::shared_ptr<holdkit::testing::TempDir> home = std::make_shared<holdkit::testing::TempDir>();
    fs::path big;
    fs::path small;
    SlowShows() {
        constexpr int kCount = 250000;
        Instance instance(scripted_program(), home);
        big = instance.show("big");
        small = instance.show("small");
        const int builder = instance.client(big);
        add_references(builder, one_clip(big), kCount);
        ::close(builder);
        const int adder = instance.client(small);
        add_references(adder, one_clip(small), 1);
        ::close(adder);
    }
};

// The program's CPU time so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One Start of `show` on a new connection, read whole: its time in milliseconds, or a negative
// figure when no answer came within `limit`.
double timed_start(const Instance& instance, const fs::path& show, std::chrono::seconds limit) {
    const int fd = greeted(instance.socket);
    hw::Start request;
    request.show_directory = show.string();
    const auto start = Clock::now();
    send_all(fd, framed(proto::testing::encode_request("start", request)));
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
    if (ready != 1) {
        ::close(fd);
        return -1;
    }
    (void)read_packet(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ::close(fd);
    return ms;
}

struct Spread {
    double p50 = 0;
    double max = 0;
    int unanswered = 0;
};
Spread small_starts(const Instance& instance, const fs::path& show, int count) {
    std::vector<double> times;
    Spread spread;
    for (int i = 0; i < count; ++i) {
        const double ms = timed_start(instance, show, std::chrono::seconds(30));
        if (ms < 0) {
            ++spread.unanswered;
            break;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        spread.p50 = times[times.size() / 2];
        spread.max = times.back();
    }
    return spread;
}

// Clients that each send Start of the show and read the reply at about 10 kB/s, on threads of their
// own, until stop().
class SlowReaders {
public:
    SlowReaders(const Instance& instance, const fs::path& show, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = greeted(instance.socket);
            hw::Start request;
            request.show_directory = show.string();
            send_all(fd, framed(proto::testing::encode_request("start", request)));
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] {
                std::vector<std::uint8_t> piece(1000);
                while (!stop_) {
                    const ssize_t n = ::recv(fd, piece.data(), piece.size(), MSG_DONTWAIT);
                    if (n == 0) break;
                    if (n > 0) taken_ += static_cast<std::size_t>(n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
    }
    std::size_t taken() const { return taken_; }
    void stop() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
        for (int fd : fds_) ::close(fd);
        threads_.clear();
        fds_.clear();
    }
    ~SlowReaders() { stop(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> taken_{0};
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

// The time and the program's CPU of one big Start read at once, on a program started for it whose
// workspace is already open.
std::pair<double, double> big_start(const fs::path& program, const SlowShows& shows) {
    Instance instance(program, shows.home);
    (void)timed_start(instance, shows.big, std::chrono::seconds(120));
    const double before = cpu_seconds(instance.pid);
    const double ms = timed_start(instance, shows.big, std::chrono::seconds(120));
    return {ms, cpu_seconds(instance.pid) - before};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void bench_slow_readers() {
    const SlowShows shows;
    constexpr int kSamples = 20;
    for (int readers : {8, 50}) {
        Instance instance(scripted_program(), shows.home);
        (void)timed_start(instance, shows.small, std::chrono::seconds(30));  // both workspaces opened
        (void)timed_start(instance, shows.big, std::chrono::seconds(120));
        const Spread idle = small_starts(instance, shows.small, kSamples);
        SlowReaders slow(instance, shows.big, readers);
        // Until every list that has room is queued and being read.
        std::this_thread::sleep_for(std::chrono::seconds(15));
        const std::size_t taken = slow.taken();
        const Spread busy = small_starts(instance, shows.small, kSamples);
        const long rss = rss_kib(instance.pid);
        slow.stop();
        std::printf("slow: %2d clients reading a 250,000-reference Start at 10 kB/s (%.1f MiB taken by then, RSS "
                    "%.1f MiB): a one-reference Start p50 %.2f ms, max %.2f ms%s | idle p50 %.2f ms, max %.2f ms | "
                    "max - idle max %.2f ms (goal < 100)\n",
                    readers, taken / 1048576.0, mib(rss), busy.p50, busy.max,
                    busy.unanswered ? ", NO ANSWER within 30 s" : "", idle.p50, idle.max, busy.max - idle.max);
    }
    // Round by round with the anchor, so that what drifts on the machine meanwhile weighs on both.
    constexpr int kRounds = 5;
    const char* anchor = std::getenv("MEDIAHOLD_BENCH_ANCHOR");
    std::vector<double> times, cpu, anchor_times, anchor_cpu;
    for (int round = 0; round < kRounds; ++round) {
        const auto [ms, seconds] = big_start(scripted_program(), shows);
        times.push_back(ms);
        cpu.push_back(seconds);
        if (!anchor) continue;
        const auto [anchor_ms, anchor_seconds] = big_start(anchor, shows);
        anchor_times.push_back(anchor_ms);
        anchor_cpu.push_back(anchor_seconds);
    }
    std::printf("slow: a 250,000-reference Start read at once, p50 of %d: %.0f ms, program CPU %.2f s\n", kRounds,
                median(times), median(cpu));
    if (anchor) {
        std::printf("slow: the same with %s: %.0f ms, program CPU %.2f s | ratios %.2f, %.2f\n", anchor,
                    median(anchor_times), median(anchor_cpu), median(times) / median(anchor_times),
                    median(cpu) / median(anchor_cpu));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string what = argc > 1 ? argv[1] : "all";
    const int clips = argc > 2 ? std::atoi(argv[2]) : 100;
    if (what == "ping" || what == "all") bench_ping();
    if (what == "rss" || what == "all") bench_rss();
    if (what == "stuck" || what == "all") bench_stuck();
    if (what == "stuck" || what == "lists" || what == "all") bench_stuck_lists(argc > 2 ? std::atoi(argv[2]) : 60);
    if (what == "announce" || what == "all") bench_announce();
    if (what == "removed" || what == "all") bench_removed();
    if (what == "slow" || what == "all") bench_slow_readers();
    if (what == "adds" || what == "all") bench_adds();
    if (what == "clips" || what == "all") bench_clips(clips);
    return 0;
}
