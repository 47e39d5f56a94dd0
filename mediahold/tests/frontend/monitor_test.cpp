// The media-folder watch of the real program, seen as a client sees it: a change of a referenced
// clip gives a new status for it, whatever the order of the kernel's events, also after events were
// lost. Each case has a show of its own, and the cases of a table run side by side in one program,
// each with its own client. The program runs with the scripted generator, which renders any path
// (also one with no file yet), so that every render is a ready status.

#include "harness.hpp"
#include "../monitor/file_times.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;
using namespace std::chrono_literals;
using monitor::testing::overwrite_keeping_times;
using monitor::testing::wait_change_time_passes;

constexpr const char* kLost = "Change events of the media folder were lost; walking it again.";
constexpr const char* kEnded = "The media folder is no longer watched.";

void append(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// `count` changes of two files of `dir` whose names are `name_size` long, alternating so that the
// kernel merges none of them. An event takes 16 bytes and its name rounded up to 16.
void flood(const fs::path& dir, std::size_t count, std::size_t name_size) {
    const fs::path files[] = {dir / std::string(name_size, 'a'), dir / std::string(name_size, 'b')};
    for (const fs::path& file : files) append(file);
    for (std::size_t i = 0; i < count; ++i) {
        const auto mode = i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all;
        fs::permissions(files[i % 2], mode, fs::perm_options::replace);
    }
}

// Until every thread of `pid` is stopped (SIGSTOP takes effect thread by thread); false at the limit.
bool wait_stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
        bool all = true;
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto state = line.rfind(')');  // the name in parentheses may hold anything
            all = all && state != std::string::npos && line.compare(state, 3, ") T") == 0;
        }
        if (all) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
}

std::size_t kernel_queue_limit() {
    std::size_t n = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
    return n;
}

// How many lines of `log` hold all of `texts`.
std::size_t lines_with(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        n += std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return line.find(t) != std::string::npos; });
    }
    return n;
}

// One show of a table: a client of its own, subscribed to it, and every status it heard.
class Show {
public:
    Show(const UserEnv& env, const std::string& name) : env_(env), show_(env.make_show(name)) {}

    const fs::path& show() const { return show_; }
    fs::path assets() const { return show_ / "Media" / "Assets"; }

    // Connects to the running program and starts the show.
    ::testing::AssertionResult start() {
        client_.emplace(env_.socket_path());
        if (!client_->handshake()) return ::testing::AssertionFailure() << "no handshake";
        if (!client_->start(show_.string())) return ::testing::AssertionFailure() << "Start refused";
        return ::testing::AssertionSuccess();
    }

    // A reference to `clip` (a path below Assets, no file needed), once it is rendered.
    ::testing::AssertionResult add(const fs::path& clip, std::string& uuid) {
        char text[37];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012zx", ++next_,
                      std::hash<std::string>{}(show_.string()) & 0xffffffffffffu);
        uuid = text;
        hw::AddMediaReference add;
        add.uuid = uuid;
        add.url = (assets() / clip).string();
        client_->send_request("add-" + uuid, add);
        auto reply = client_->read_reply();
        if (!reply || reply_kind(*reply) != 2) return ::testing::AssertionFailure() << "add refused";
        hear(client_->notifications);
        client_->notifications.clear();
        if (!wait_ready(uuid, 1)) return ::testing::AssertionFailure() << "no first status for " << clip;
        return ::testing::AssertionSuccess();
    }

    // Reads statuses until `uuid` has been announced ready `count` times; false at the limit.
    bool wait_ready(const std::string& uuid, std::size_t count) {
        while (ready_count(uuid) < count) {
            auto message = client_->read_message();
            if (!message || !message->payload) return false;
            const auto* notification = std::get_if<hw::Notification>(&*message->payload);
            if (!notification || !notification->status) return false;
            hear({*notification->status});
        }
        return true;
    }

    std::size_t ready_count(const std::string& uuid) const {
        const auto it = ready_.find(uuid);
        return it == ready_.end() ? 0 : it->second;
    }

private:
    void hear(const std::vector<hw::ReferenceStatus>& statuses) {
        for (const auto& status : statuses) {
            if (is_ready(status)) ++ready_[status.uuid];
        }
    }

    const UserEnv& env_;
    fs::path show_;
    std::optional<Client> client_;
    std::map<std::string, std::size_t> ready_;
    unsigned next_ = 0;
};

// A file or a folder moved out of a show and back, or replaced at its path, within the grace the
// first half of a rename waits for its second, or a clip written over with its size and modification
// time kept: the clip there gets a new status.
TEST(Monitor, ChangesWithinTheMoveGraceGiveANewStatus) {
    struct Case {
        const char* name;
        fs::path clip;  // below Assets, referenced
        std::function<void(const fs::path& assets, const fs::path& outside)> act;
    };
    const Case cases[] = {
        {"a file moved out, another written at its path at once", "clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             fs::rename(assets / "clip.mp4", outside / "clip.mp4");
             append(assets / "clip.mp4", "new");
         }},
        {"a file moved out, another written at its path 100 ms later", "clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             fs::rename(assets / "clip.mp4", outside / "clip.mp4");
             std::this_thread::sleep_for(100ms);
             append(assets / "clip.mp4", "new");
         }},
        {"a file moved out, another renamed onto its path", "clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             fs::rename(assets / "clip.mp4", outside / "clip.mp4");
             fs::rename(assets / "other.mp4", assets / "clip.mp4");
         }},
        {"a folder moved out and back, its clip changed meanwhile", "shoot/clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             fs::rename(assets / "shoot", outside / "shoot");
             append(outside / "shoot" / "clip.mp4", "more");
             fs::rename(outside / "shoot", assets / "shoot");
         }},
        {"a folder moved out and back, its clip written over with its size and times kept meanwhile",
         "shoot/clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             wait_change_time_passes(assets / "shoot" / "clip.mp4", outside / "probe");
             fs::rename(assets / "shoot", outside / "shoot");
             overwrite_keeping_times(outside / "shoot" / "clip.mp4", "y");
             fs::rename(outside / "shoot", assets / "shoot");
         }},
        {"a clip written over with its size and times kept", "clip.mp4",
         [](const fs::path& assets, const fs::path&) { overwrite_keeping_times(assets / "clip.mp4", "y"); }},
        {"a folder moved out and back, a folder made in it meanwhile", "shoot/made/clip.mp4",
         [](const fs::path& assets, const fs::path& outside) {
             fs::rename(assets / "shoot", outside / "shoot");
             fs::create_directory(outside / "shoot" / "made");
             fs::rename(outside / "shoot", assets / "shoot");
             append(assets / "shoot" / "made" / "clip.mp4");
         }},
    };
    UserEnv env;
    std::vector<std::unique_ptr<Show>> shows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        shows.push_back(std::make_unique<Show>(env, "show" + std::to_string(i)));
        const fs::path assets = shows.back()->assets();
        fs::create_directories(assets / "shoot");
        append(assets / "clip.mp4");
        append(assets / "other.mp4");
        append(assets / "shoot" / "clip.mp4");
        fs::create_directories(env.root() / ("outside" + std::to_string(i)));
    }
    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    std::vector<std::string> uuids(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(shows[i]->start()) << program.log();
        ASSERT_TRUE(shows[i]->add(cases[i].clip, uuids[i])) << cases[i].name << "\n" << program.log();
    }

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].act(shows[i]->assets(), env.root() / ("outside" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(shows[i]->wait_ready(uuids[i], 2)) << cases[i].name << "\n" << program.log();
    }
}

// Holds the program's opening of one folder until released. The thread that starts the program
// installs a seccomp filter that sends every openat of the program to this supervisor, which lets
// each go on at once, unless it opens a path ending in "/" + the held name.
class OpenGate {
public:
    OpenGate() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
    ~OpenGate() {
        release();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(stop_, &one, sizeof one);
        if (supervisor_.joinable()) supervisor_.join();
        if (listener_ >= 0) ::close(listener_);
        ::close(stop_);
    }

    // On the calling thread and what it starts from now on; false where it cannot be had.
    bool install_on_this_thread() {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        listener_ = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        if (listener_ < 0) return false;
        supervisor_ = std::thread([this] { supervise(); });
        return true;
    }

    void hold(std::string name) {
        std::lock_guard lock(lock_);
        held_name_ = "/" + std::move(name);
    }
    // Until a thread of the program waits to open the held folder; false at the limit.
    bool wait_held() {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kWaitLimit, [&] { return !held_.empty(); });
    }
    void release() {
        std::lock_guard lock(lock_);
        held_name_.clear();
        for (std::uint64_t id : held_) go_on(id);
        held_.clear();
    }

private:
    void go_on(std::uint64_t id) const {
        seccomp_notif_resp response{};
        response.id = id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &response);  // fails only when the caller is gone
    }

    void supervise() {
        pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                         {.fd = stop_, .events = POLLIN, .revents = 0}};
        while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
            if (fds[0].revents & (POLLHUP | POLLERR)) return;  // nobody left under the filter
            seccomp_notif request{};
            if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
            char path[4096] = {};
            iovec local{.iov_base = path, .iov_len = sizeof path - 1};
            iovec remote{.iov_base = reinterpret_cast<void*>(request.data.args[1]), .iov_len = sizeof path - 1};
            ::process_vm_readv(static_cast<pid_t>(request.pid), &local, 1, &remote, 1, 0);
            const std::string_view opened(path);
            std::lock_guard lock(lock_);
            if (!held_name_.empty() && opened.ends_with(held_name_) &&
                ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &request.id) == 0) {
                held_.push_back(request.id);
                changed_.notify_all();
            } else {
                go_on(request.id);
            }
        }
    }

    int stop_;
    int listener_ = -1;
    std::thread supervisor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string held_name_;
    std::vector<std::uint64_t> held_;
};

// Events lost for a show: its own queue overflowed while its thread was held up in the walk of a new
// folder, or the kernel's queue overflowed while the program was stopped. Meanwhile a folder was
// made, a clip overwritten and another written over with its size and times kept. Afterwards the
// loss is said once at WARN, and the show walks its tree again and posts the changed clips but not
// the one left alone, and the folder made is watched.
TEST(Monitor, AfterLostEventsAShowWalksAgainAndPostsWhatChanged) {
    struct Case {
        const char* name;
        const char* cause;  // as the WARN line says
        // `settled()` returns once the program has read everything the kernel queued before.
        using Settled = std::function<void()>;
        std::function<void(Program& program, OpenGate& gate, const fs::path& assets, const Settled& settled)> lose;
    };
    const std::size_t kernel_limit = kernel_queue_limit();
    if (kernel_limit < 10'000 || kernel_limit > 200'000) GTEST_SKIP() << "kernel queue limit " << kernel_limit;
    const Case cases[] = {
        // 10,000 events of 272 bytes: more than the show's queue holds (2 MiB), fewer than the
        // kernel queues, so that only the show's own queue can overflow.
        {"the show's own queue", "its own event queue overflowed",
         [](Program&, OpenGate& gate, const fs::path& assets, const std::function<void()>& settled) {
             gate.hold("stall");
             fs::create_directory(assets / "stall");
             ASSERT_TRUE(gate.wait_held());  // its thread, in the walk of the new folder
             flood(assets, 10'000, 250);
             settled();
         }},
        {"the kernel's queue", "the kernel's event queue overflowed",
         [&](Program& program, OpenGate&, const fs::path& assets, const std::function<void()>&) {
             program.signal(SIGSTOP);
             ASSERT_TRUE(wait_stopped(program.pid()));
             flood(assets, 2 * kernel_limit, 8);
         }},
    };

    UserEnv env;
    std::vector<std::unique_ptr<Show>> shows;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        shows.push_back(std::make_unique<Show>(env, "show" + std::to_string(i)));
        append(shows.back()->assets() / "changed.mp4");
        append(shows.back()->assets() / "kept.mp4");
        append(shows.back()->assets() / "unchanged.mp4");
    }
    // A change of another show, posted once the reader got past what came before it.
    Show marker(env, "marker");
    append(marker.assets() / "marker.mp4");
    OpenGate gate;
    std::optional<Program> program;
    bool gated = false;
    std::thread([&] {
        gated = gate.install_on_this_thread();
        program.emplace(env, scripted_program());
    }).join();
    if (!gated) GTEST_SKIP() << "no seccomp user notification here";
    ASSERT_TRUE(program->wait_ready()) << program->log();
    ASSERT_TRUE(marker.start()) << program->log();
    std::string marker_clip;
    ASSERT_TRUE(marker.add("marker.mp4", marker_clip)) << program->log();
    const auto settled = [&] {
        append(marker.assets() / "marker.mp4");
        ASSERT_TRUE(marker.wait_ready(marker_clip, marker.ready_count(marker_clip) + 1)) << program->log();
    };

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Show& show = *shows[i];
        const fs::path assets = show.assets();
        ASSERT_TRUE(show.start()) << program->log();
        std::string changed, kept, unchanged, made;
        ASSERT_TRUE(show.add("changed.mp4", changed)) << program->log();
        ASSERT_TRUE(show.add("kept.mp4", kept)) << program->log();
        ASSERT_TRUE(show.add("unchanged.mp4", unchanged)) << program->log();
        ASSERT_TRUE(show.add("made/clip.mp4", made)) << program->log();

        wait_change_time_passes(assets / "kept.mp4", env.root() / "probe");
        ASSERT_NO_FATAL_FAILURE(cases[i].lose(*program, gate, assets, settled));
        fs::create_directory(assets / "made");
        append(assets / "changed.mp4", "more");
        overwrite_keeping_times(assets / "kept.mp4", "y");
        gate.release();
        program->signal(SIGCONT);

        ASSERT_TRUE(show.wait_ready(changed, 2)) << program->log();
        ASSERT_TRUE(show.wait_ready(kept, 2)) << program->log();
        append(assets / "made" / "clip.mp4");
        ASSERT_TRUE(show.wait_ready(made, 2)) << program->log();
        // A status of the untouched clip from the walk would have come before that of the later
        // change: the generator renders in the order asked.
        EXPECT_EQ(show.ready_count(unchanged), 1u);
        // Said, perhaps in a line that stands for other shows too and waits for its turn.
        ASSERT_TRUE(program->wait_for_log(cases[i].cause)) << program->log();
        EXPECT_GE(lines_with(program->log(), {" WARN ", kLost, cases[i].cause}), 1u) << program->log();
    }
    // The first loss of the program is said at once, as its show's alone.
    EXPECT_EQ(lines_with(program->log(), {kLost, shows[0]->assets().string(), cases[0].cause, "shows=1 overflows=1"}),
              1u)
        << program->log();
}

// The numbers a lost-event line gives: how many shows and overflows it stands for.
struct LossCounts {
    std::size_t lines = 0;
    std::size_t shows = 0;
    std::size_t overflows = 0;
};

LossCounts loss_counts(const std::string& log) {
    const auto number_after = [](const std::string& line, const std::string& name) -> std::size_t {
        const auto at = line.find(" " + name + "=");
        return at == std::string::npos ? 0 : std::stoul(line.substr(at + name.size() + 2));
    };
    LossCounts counts;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(kLost) == std::string::npos) continue;
        ++counts.lines;
        counts.shows += number_after(line, "shows");
        counts.overflows += number_after(line, "overflows");
    }
    return counts;
}

// A storm of overflows of the kernel's queue, each while the program was stopped, with a clip of
// every show written over (size and times kept) after the queue was full: every change reaches its
// show, no clip left alone is rendered again, and the log says it all in one line at first and at
// most one more per 20 s, which together count every show and every overflow.
TEST(Monitor, AStormOfOverflowsMissesNoChangeAndIsSaidInAFewLines) {
    const std::size_t kernel_limit = kernel_queue_limit();
    if (kernel_limit < 10'000 || kernel_limit > 200'000) GTEST_SKIP() << "kernel queue limit " << kernel_limit;
    constexpr std::size_t kShows = 6;
    constexpr std::size_t kRounds = 4;
    UserEnv env;
    std::vector<std::unique_ptr<Show>> shows;
    for (std::size_t i = 0; i < kShows; ++i) {
        shows.push_back(std::make_unique<Show>(env, "show" + std::to_string(i)));
        append(shows.back()->assets() / "clip.mp4", "a");
        append(shows.back()->assets() / "still.mp4");
    }
    const fs::path flooded = shows[0]->assets() / "flood";
    fs::create_directory(flooded);
    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    std::vector<std::string> clips(kShows), stills(kShows), laters(kShows);
    for (std::size_t i = 0; i < kShows; ++i) {
        ASSERT_TRUE(shows[i]->start()) << program.log();
        ASSERT_TRUE(shows[i]->add("clip.mp4", clips[i])) << program.log();
        ASSERT_TRUE(shows[i]->add("still.mp4", stills[i])) << program.log();
        ASSERT_TRUE(shows[i]->add("later.mp4", laters[i])) << program.log();
    }

    const auto storm_start = std::chrono::steady_clock::now();
    for (std::size_t round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& show : shows) wait_change_time_passes(show->assets() / "clip.mp4", env.root() / "probe");
        program.signal(SIGSTOP);
        ASSERT_TRUE(wait_stopped(program.pid()));
        flood(flooded, 2 * kernel_limit, 8);
        for (const auto& show : shows) {
            overwrite_keeping_times(show->assets() / "clip.mp4", std::string(1, static_cast<char>('a' + round)));
        }
        program.signal(SIGCONT);
        for (std::size_t i = 0; i < kShows; ++i) {
            ASSERT_TRUE(shows[i]->wait_ready(clips[i], round + 1)) << program.log();
        }
    }
    // A status of a still clip from a walk would have come before that of a later change.
    for (std::size_t i = 0; i < kShows; ++i) append(shows[i]->assets() / "later.mp4");
    for (std::size_t i = 0; i < kShows; ++i) {
        ASSERT_TRUE(shows[i]->wait_ready(laters[i], 2)) << program.log();
        EXPECT_EQ(shows[i]->ready_count(stills[i]), 1u) << program.log();
    }

    // The losses held back are said within 20 s of the line before.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (loss_counts(program.log()).overflows < kRounds && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const double storm_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - storm_start).count();
    const LossCounts counts = loss_counts(program.log());
    EXPECT_GE(counts.overflows, kRounds) << program.log();
    // The kernel's queue once a round, and perhaps the flooded show's own queue as well.
    EXPECT_LE(counts.overflows, 2 * kRounds) << program.log();
    EXPECT_GE(counts.shows, kShows) << program.log();
    EXPECT_GE(counts.lines, 1u);
    EXPECT_LE(static_cast<double>(counts.lines), 1 + storm_s / 20) << program.log();
}

// A show whose Assets folder goes says so once, at WARN, with the folder's path; the others go on.
TEST(Monitor, AWatchThatEndsSaysSoOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& assets, const fs::path& outside)> end;
    };
    const Case cases[] = {
        {"removed", [](const fs::path& assets, const fs::path&) { fs::remove_all(assets); }},
        {"renamed away", [](const fs::path& assets, const fs::path& outside) { fs::rename(assets, outside); }},
    };
    UserEnv env;
    std::vector<std::unique_ptr<Show>> shows;
    for (std::size_t i = 0; i <= std::size(cases); ++i) {
        shows.push_back(std::make_unique<Show>(env, "show" + std::to_string(i)));
        append(shows.back()->assets() / "clip.mp4");
    }
    Show& going_on = *shows.back();
    Program program(env, scripted_program());
    ASSERT_TRUE(program.wait_ready()) << program.log();
    for (auto& show : shows) ASSERT_TRUE(show->start()) << program.log();
    std::string clip;
    ASSERT_TRUE(going_on.add("clip.mp4", clip)) << program.log();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].end(shows[i]->assets(), env.root() / ("away" + std::to_string(i)));
    }
    ASSERT_TRUE(program.wait_for_log(kEnded, std::size(cases))) << program.log();
    // Made again and written to: not watched again, and nothing more is said.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fs::create_directories(shows[i]->assets());
        append(shows[i]->assets() / "clip.mp4", "again");
    }
    append(going_on.assets() / "clip.mp4", "more");
    ASSERT_TRUE(going_on.wait_ready(clip, 2)) << program.log();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait_exit(), 0) << program.log();

    const std::string log = program.log();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines_with(log, {" WARN ", kEnded, shows[i]->assets().string()}), 1u) << cases[i].name << "\n" << log;
    }
    EXPECT_EQ(lines_with(log, {kEnded, going_on.assets().string()}), 0u) << log;
}

}  // namespace
}  // namespace mediahold::frontend::testing
