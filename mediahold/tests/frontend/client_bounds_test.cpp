// Clients that do not take what is sent to them, through the real program with small client limits
// (its build that takes them from its environment), on a show built at test time whose every list
// is about a megabyte (far more than a socket holds): clients that never read are closed and what
// they asked for is dropped while the others are served, the shared total holds lists back until
// the stuck clients are gone, a client that reads slowly is closed only once it falls behind its
// statuses by the hard limit, and one that decodes each list before reading the next gets every
// one it asked for.

#include "harness.hpp"

#include "proto/testing/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace mediahold::frontend::testing {
namespace {

namespace fs = std::filesystem;
namespace hw = helper::workspace;
using namespace std::chrono_literals;

const std::string kNotReading = "Closing connection: its client does not read what is sent to it.";
const std::string kBehind = "Closing connection: its client falls too far behind its statuses.";

std::string reference_uuid(int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof(uuid), "00000000-0000-4000-a000-%012d", i);
    return uuid;
}

// The limits a test sets, in the environment of the program built to read them there.
struct Limits {
    std::size_t bound = 0;
    std::size_t hard_limit = 0;
    std::size_t total = 0;
    std::chrono::milliseconds stall_time{0};
};
void set_limits(UserEnv& env, const Limits& limits) {
    if (limits.bound) env.variables["MEDIAHOLD_CLIENT_BOUND"] = std::to_string(limits.bound);
    if (limits.hard_limit) env.variables["MEDIAHOLD_CLIENT_HARD_LIMIT"] = std::to_string(limits.hard_limit);
    if (limits.total) env.variables["MEDIAHOLD_CLIENTS_TOTAL"] = std::to_string(limits.total);
    if (limits.stall_time.count()) env.variables["MEDIAHOLD_CLIENT_STALL_MS"] = std::to_string(limits.stall_time.count());
}

hw::Start start_of(const std::string& show) {
    hw::Start start;
    start.show_directory = show;
    return start;
}
hw::ChangeShowDirectory change_to(const std::string& show) {
    hw::ChangeShowDirectory change;
    change.path = show;
    return change;
}
hw::RemoveMediaReferences removal_of(std::vector<std::string> uuids) {
    hw::RemoveMediaReferences remove;
    remove.uuid = std::move(uuids);
    return remove;
}

// A show of ready references to one media file whose long path makes each status about three
// kilobytes, built by a program with the default limits that is stopped again.
class BigShow {
public:
    static constexpr int kReferences = 400;

    explicit BigShow(const UserEnv& env) : path_(env.make_show("show")) {
        fs::path folder = path_ / "Media" / "Assets";
        for (char c : std::string("abcdefghijklmno")) folder /= std::string(200, c);
        fs::create_directories(folder);
        media_ = folder / "clip.mp4";
        std::ofstream(media_) << "x";
    }

    const fs::path& path() const { return path_; }
    std::string show() const { return path_.string(); }
    const fs::path& media() const { return media_; }
    // The bytes of one list of the show, once built.
    std::size_t list_bytes() const { return list_bytes_; }

    // Adds references `first` to `first + kReferences - 1` through the client, pipelined, and
    // reads until every reply and a ready status of each has come.
    void add_references(Client& client, int first = 0) const {
        std::vector<std::uint8_t> adds;
        for (int i = first; i < first + kReferences; ++i) {
            hw::AddMediaReference add;
            add.uuid = reference_uuid(i);
            add.url = media_.string();
            const auto one = Client::packet(proto::testing::encode_request("add" + std::to_string(i), add));
            adds.insert(adds.end(), one.begin(), one.end());
        }
        // Sent beside the reading: the program stops reading adds while its replies wait.
        std::thread sender([&] { client.send_bytes(adds); });
        int replies = 0;
        std::set<std::string> ready;
        while (replies < kReferences || static_cast<int>(ready.size()) < kReferences) {
            auto message = client.read_message();
            if (!message || !message->payload) break;
            if (auto* reply = std::get_if<hw::ReplyEnvelope>(&*message->payload)) {
                EXPECT_EQ(reply_kind(*reply), 2) << error_text(*reply);
                ++replies;
                continue;
            }
            const auto& status = std::get<hw::Notification>(*message->payload).status;
            if (status && is_ready(*status)) ready.insert(status->uuid);
        }
        sender.join();
        EXPECT_EQ(static_cast<int>(ready.size()), kReferences);
    }

    // Adds the references through the program's own requests.
    void build(const UserEnv& env) {
        Program program(env, scripted_program(), "build.txt");
        ASSERT_TRUE(program.wait_ready()) << program.log();
        Client client(env.socket_path());
        ASSERT_TRUE(client.handshake());
        ASSERT_TRUE(client.start(show()));
        add_references(client);
        ASSERT_FALSE(::testing::Test::HasFailure()) << program.log();
        client.send_request("list", change_to(show()));
        auto header = client.read_bytes(holdkit::pipes::PACKET_HEADER_SIZE);
        ASSERT_TRUE(header);
        holdkit::pipes::PacketHeader length{};
        std::copy(header->begin(), header->end(), length.begin());
        list_bytes_ = holdkit::pipes::PACKET_HEADER_SIZE + holdkit::pipes::decode_packet_length(length);
        // Far more than a socket holds.
        ASSERT_GT(list_bytes_, std::size_t{1} << 20);
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait_exit(), 0) << program.log();
    }

private:
    fs::path path_;
    fs::path media_;
    std::size_t list_bytes_ = 0;
};

// Bytes that have come for the client and that it has not read.
int unread(const Client& client) {
    int bytes = 0;
    ::ioctl(client.fd(), SIOCINQ, &bytes);
    return bytes;
}
// Whether the program has shut the client's connection down, seen without reading.
bool hung_up(const Client& client) {
    pollfd waiting{client.fd(), POLLRDHUP, 0};
    return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLRDHUP | POLLHUP)) != 0;
}
// Reads what the connection still holds until the program's end of it.
std::size_t read_to_end(Client& client) {
    std::size_t total = 0;
    std::vector<std::uint8_t> chunk(65536);
    for (;;) {
        const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

std::set<std::string> uuids_of(const std::vector<hw::ReferenceStatus>& statuses) {
    std::set<std::string> uuids;
    for (const auto& status : statuses) uuids.insert(status.uuid);
    return uuids;
}

// The show built, then the program started on it with the test's limits.
class ClientBounds : public ::testing::Test {
protected:
    ClientBounds() : show(env) {}

    void start(const Limits& limits) {
        ASSERT_NO_FATAL_FAILURE(show.build(env));
        set_limits(env, limits);
        program.emplace(env, limited_program());
        ASSERT_TRUE(program->wait_ready()) << program->log();
    }
    // A client after the handshake.
    std::unique_ptr<Client> greeted() {
        auto client = std::make_unique<Client>(env.socket_path());
        EXPECT_TRUE(client->handshake());
        return client;
    }
    // A client after the handshake that has sent these requests and reads nothing.
    std::unique_ptr<Client> stuck_client(const std::vector<hw::RequestEnvelope::Request>& requests) {
        auto client = greeted();
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto one =
                Client::packet(proto::testing::encode_request("stuck" + std::to_string(i), requests[i]));
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        client->send_bytes(bytes);
        return client;
    }
    std::string log() const { return program->log(); }

    UserEnv env;
    BigShow show;
    std::optional<Program> program;
};

TEST_F(ClientBounds, ClientsThatNeverReadAreClosedWhatTheyAskedForIsDroppedAndTheOthersAreServed) {
    constexpr int kStuck = 3;
    // The stall time is far longer than a client that reads takes for a list, however loaded the
    // machine.
    ASSERT_NO_FATAL_FAILURE(start({.bound = 64 * 1024, .stall_time = 1500ms}));
    auto reader = greeted();
    auto listed = reader->start(show.show());
    ASSERT_TRUE(listed);
    ASSERT_EQ(static_cast<int>(listed->size()), BigShow::kReferences);

    // Each asks for two lists and a removal, and reads nothing.
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < kStuck; ++i) {
        stuck.push_back(stuck_client({start_of(show.show()), change_to(show.show()), removal_of({reference_uuid(i)})}));
    }
    // The others are answered meanwhile, on the same show.
    reader->send_request("remove", removal_of({reference_uuid(kStuck)}));
    auto removed = reader->read_reply();
    ASSERT_TRUE(removed);
    EXPECT_EQ(reply_kind(*removed), 5) << error_text(*removed);
    reader->send_request("ping", hw::Ping{3});
    auto pong = reader->read_reply();
    ASSERT_TRUE(pong);
    EXPECT_EQ(reply_kind(*pong), 6);

    ASSERT_TRUE(program->wait_for_log(kNotReading, kStuck)) << log();
    ASSERT_TRUE(program->wait_for_log("Stopped serving connection", kStuck)) << log();
    EXPECT_EQ(log().find(kBehind), std::string::npos);
    // Nothing of what they queued behind their Start was carried out: no removal reached the
    // reader, whose Ping now comes after every status of what was done before.
    reader->send_request("ping", hw::Ping{4});
    ASSERT_TRUE(reader->read_reply());
    std::set<std::string> gone;
    for (const auto& status : reader->notifications) {
        if (is_removed(status)) gone.insert(status.uuid);
    }
    EXPECT_EQ(gone, std::set<std::string>{reference_uuid(kStuck)});
    for (auto& client : stuck) {
        // What the socket held of the first list, then the end: never a whole list.
        EXPECT_LT(read_to_end(*client), show.list_bytes());
    }
    auto remaining = greeted()->start(show.show());
    ASSERT_TRUE(remaining);
    const auto uuids = uuids_of(*remaining);
    EXPECT_EQ(static_cast<int>(uuids.size()), BigShow::kReferences - 1);
    for (int i = 0; i < kStuck; ++i) EXPECT_TRUE(uuids.count(reference_uuid(i))) << i;
}

TEST_F(ClientBounds, TheSharedTotalHoldsListsBackUntilTheStuckClientsAreClosedAndOtherRequestsGoOn) {
    // One list passes both the bound and the total.
    ASSERT_NO_FATAL_FAILURE(start({.bound = 256 * 1024, .total = 256 * 1024, .stall_time = 1500ms}));
    const fs::path other = env.make_show("other");
    auto other_client = greeted();
    ASSERT_TRUE(other_client->start(other.string()));

    auto stuck = stuck_client({start_of(show.show())});
    // Its list is queued once the socket has its first bytes: the total is spent from here on.
    for (int tries = 0; unread(*stuck) == 0; ++tries) {
        ASSERT_LT(tries, 60000) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto lister = greeted();
    lister->send_request("start", start_of(show.show()));
    // Requests other than lists need no room of the total.
    for (int i = 0; i < 3; ++i) {
        other_client->send_request("ping", hw::Ping{i});
        auto pong = other_client->read_reply();
        ASSERT_TRUE(pong);
        EXPECT_EQ(reply_kind(*pong), 6);
    }
    const fs::path clip = other / "Media" / "Assets" / "clip.mp4";
    std::ofstream(clip) << "x";
    hw::AddMediaReference add;
    add.uuid = reference_uuid(BigShow::kReferences);
    add.url = clip.string();
    other_client->send_request("add", add);
    auto added = other_client->read_reply();
    ASSERT_TRUE(added);
    EXPECT_EQ(reply_kind(*added), 2) << error_text(*added);

    // The waiting list comes only once the stuck client is gone.
    auto reply = lister->read_reply();
    EXPECT_TRUE(hung_up(*stuck)) << "a list was made while the total was spent";
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply_kind(*reply), 0) << error_text(*reply);
    EXPECT_EQ(static_cast<int>(std::get<hw::StartReply>(*std::get<hw::Reply>(*reply->result).kind).references.size()),
              BigShow::kReferences);
    EXPECT_NE(log().find(kNotReading), std::string::npos);
    EXPECT_EQ(log().find(kNotReading), log().rfind(kNotReading)) << "more than one closed";
}

TEST_F(ClientBounds, AClientThatReadsSlowlyIsClosedOnlyOnceItFallsBehindItsStatusesByTheHardLimit) {
    ASSERT_NO_FATAL_FAILURE(start({.bound = 16 * 1024, .hard_limit = 64 * 1024, .stall_time = 1000ms}));
    auto adder = greeted();
    ASSERT_TRUE(adder->start(show.show()));

    // It reads its list at about 400 KB/s, in reads far closer together than the stall time, for
    // seconds; then 10 KB/s, slower than the statuses of a burst of adds come.
    auto slow = greeted();
    slow->send_request("start", start_of(show.show()));
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> listed{false}, hurry{false};
    std::thread reading([&] {
        std::vector<std::uint8_t> chunk(8192);
        for (;;) {
            const bool slower = listed && !hurry;
            const ssize_t n = ::recv(slow->fd(), chunk.data(), slower ? 1024 : chunk.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
            if (taken >= show.list_bytes()) listed = true;
            if (!hurry) std::this_thread::sleep_for(std::chrono::milliseconds(slower ? 100 : 20));
        }
    });
    for (int tries = 0; !listed; ++tries) {
        ASSERT_LT(tries, 60000) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(log().find("Closing connection"), std::string::npos) << log();

    show.add_references(*adder, BigShow::kReferences);
    ASSERT_TRUE(program->wait_for_log(kBehind)) << log();
    EXPECT_EQ(log().find(kBehind), log().rfind(kBehind)) << log();
    EXPECT_EQ(log().find(kNotReading), std::string::npos) << log();
    hurry = true;
    reading.join();
}

TEST_F(ClientBounds, AClientThatDecodesEachListBeforeReadingOnGetsEveryListItAskedFor) {
    constexpr int kLists = 6;
    ASSERT_NO_FATAL_FAILURE(start({.bound = 64 * 1024, .total = 512 * 1024, .stall_time = 2000ms}));
    auto client = greeted();
    std::vector<hw::RequestEnvelope::Request> requests{start_of(show.show())};
    for (int i = 1; i < kLists; ++i) requests.push_back(change_to(show.show()));
    for (std::size_t i = 0; i < requests.size(); ++i) client->send_request("list" + std::to_string(i), requests[i]);
    for (int i = 0; i < kLists; ++i) {
        auto reply = client->read_reply();
        ASSERT_TRUE(reply) << "list " << i << "\n" << log();
        EXPECT_EQ(reply->header->id, "list" + std::to_string(i));
        const auto& kind = *std::get<hw::Reply>(*reply->result).kind;
        const auto& references = i == 0 ? std::get<hw::StartReply>(kind).references
                                         : std::get<hw::ChangeShowDirectoryReply>(kind).references;
        EXPECT_EQ(static_cast<int>(references.size()), BigShow::kReferences);
        // Decoding, well within the stall time: the next list waits in the program meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(log().find("Closing connection"), std::string::npos) << log();
}

// How often the text stands in the log.
std::size_t count_of(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
}

// A show of one reference, added through the running program.
fs::path one_reference_show(UserEnv& env, Client& adder, const std::string& name) {
    const fs::path show = env.make_show(name);
    EXPECT_TRUE(adder.start(show.string()));
    const fs::path clip = show / "Media" / "Assets" / "clip.mp4";
    std::ofstream(clip) << "x";
    hw::AddMediaReference add;
    add.uuid = reference_uuid(900000);
    add.url = clip.string();
    adder.send_request("add", add);
    auto added = adder.read_reply();
    EXPECT_TRUE(added && reply_kind(*added) == 2);
    return show;
}

const hw::Reply& reply_of(const hw::ReplyEnvelope& envelope) { return std::get<hw::Reply>(*envelope.result); }

TEST_F(ClientBounds, ShortListsGoThroughWhileStuckClientsSpendTheTotalAndOnlyTheLongListsWait) {
    // One list passes the total; the stuck clients are never closed for not reading.
    ASSERT_NO_FATAL_FAILURE(start({.bound = 64 * 1024, .total = 256 * 1024, .stall_time = 600000ms}));
    const fs::path small = [&] {
        auto adder = greeted();
        return one_reference_show(env, *adder, "small");
    }();
    const fs::path empty = env.make_show("empty");

    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 2; ++i) stuck.push_back(stuck_client({start_of(show.show())}));
    for (int tries = 0; unread(*stuck[0]) == 0 && unread(*stuck[1]) == 0; ++tries) {
        ASSERT_LT(tries, 60000) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One list is queued and spends the total: the other stuck client's list and this one wait.
    auto lister = greeted();
    lister->send_request("long", start_of(show.show()));

    // Short lists of other clients do not wait behind them: Start, then ChangeShowDirectory.
    for (int round = 0; round < 2; ++round) {
        auto client = greeted();
        auto listed = client->start(small.string());
        ASSERT_TRUE(listed) << log();
        EXPECT_EQ(listed->size(), 1u);
        client->send_request("change", change_to(empty.string()));
        auto changed = client->read_reply();
        ASSERT_TRUE(changed) << log();
        ASSERT_EQ(reply_kind(*changed), 1) << error_text(*changed);
        EXPECT_TRUE(std::get<hw::ChangeShowDirectoryReply>(*reply_of(*changed).kind).references.empty());
    }
    EXPECT_EQ(unread(*lister), 0) << "a long list made while the total was spent";
    EXPECT_FALSE(unread(*stuck[0]) > 0 && unread(*stuck[1]) > 0) << "a long list made while the total was spent";

    // The stuck clients hang up: the long list that waited is made.
    stuck.clear();
    auto reply = lister->read_reply();
    ASSERT_TRUE(reply) << log();
    ASSERT_EQ(reply_kind(*reply), 0) << error_text(*reply);
    EXPECT_EQ(static_cast<int>(std::get<hw::StartReply>(*reply_of(*reply).kind).references.size()),
              BigShow::kReferences);
    EXPECT_EQ(log().find("Closing connection"), std::string::npos) << log();
}

TEST_F(ClientBounds, ClientsThatHangUpWhileTheirListsWaitLeaveAtOnceAndNoListIsMadeForThem) {
    const std::string kFetched = "Fetched references, assets, and snapshots.";
    const std::string kStopped = "Stopped serving connection";
    env.variables["MEDIAHOLD_LOG"] = "mediahold=info,mediahold::db::actor=debug";
    ASSERT_NO_FATAL_FAILURE(start({.bound = 64 * 1024, .total = 256 * 1024, .stall_time = 600000ms}));
    auto holder = stuck_client({start_of(show.show())});
    for (int tries = 0; unread(*holder) == 0; ++tries) {
        ASSERT_LT(tries, 60000) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t fetched = count_of(log(), kFetched);
    const std::size_t stopped = count_of(log(), kStopped);

    // They ask for lists, one of them after a Ping, and hang up at once, while the total is spent.
    constexpr int kLeaving = 5;
    for (int i = 0; i < kLeaving; ++i) {
        auto leaving = i == 0 ? stuck_client({hw::Ping{1}, start_of(show.show()), change_to(show.show())})
                              : stuck_client({start_of(show.show())});
        leaving->close();
    }
    // Gone before the total has room again.
    ASSERT_TRUE(program->wait_for_log(kStopped, stopped + kLeaving)) << log();

    // Once the holder hangs up too, the next list is the only one made.
    holder->close();
    ASSERT_TRUE(program->wait_for_log(kStopped, stopped + kLeaving + 1)) << log();
    auto lister = greeted();
    auto listed = lister->start(show.show());
    ASSERT_TRUE(listed) << log();
    EXPECT_EQ(static_cast<int>(listed->size()), BigShow::kReferences);
    EXPECT_EQ(count_of(log(), kFetched), fetched + 1) << log();
}

TEST_F(ClientBounds, AClientThatReadsAFewHundredBytesASecondIsServedAndOneThatStopsIsClosed) {
    ASSERT_NO_FATAL_FAILURE(start({.bound = 16 * 1024, .stall_time = 5000ms}));
    auto slow = greeted();
    slow->send_request("start", start_of(show.show()));
    auto stopping = greeted();
    stopping->send_request("start", start_of(show.show()));

    // 640 bytes a second, for three stall times: far less than the kernel's unit of a large write,
    // far more than a byte within the stall time. The other one takes as much once, then stops.
    std::vector<std::uint8_t> received;
    const auto slow_until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < slow_until) {
        auto piece = slow->read_bytes(64);
        ASSERT_TRUE(piece) << log();
        received.insert(received.end(), piece->begin(), piece->end());
        if (received.size() == 64) {
            ASSERT_TRUE(stopping->read_bytes(64 * 150));
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(program->wait_for_log(kNotReading)) << log();
    EXPECT_EQ(count_of(log(), kNotReading), 1u) << log();
    EXPECT_LT(read_to_end(*stopping), show.list_bytes());

    // Then the rest at once: the whole list.
    holdkit::pipes::PacketHeader length{};
    std::copy(received.begin(), received.begin() + length.size(), length.begin());
    const std::size_t total = holdkit::pipes::decode_packet_length(length);
    auto rest = slow->read_bytes(holdkit::pipes::PACKET_HEADER_SIZE + total - received.size());
    ASSERT_TRUE(rest) << log();
    received.insert(received.end(), rest->begin(), rest->end());
    auto message = proto::testing::decode_server_message(
        std::span<const std::uint8_t>(received).subspan(holdkit::pipes::PACKET_HEADER_SIZE));
    ASSERT_TRUE(message);
    const auto& envelope = std::get<hw::ReplyEnvelope>(*message->payload);
    EXPECT_EQ(static_cast<int>(std::get<hw::StartReply>(*reply_of(envelope).kind).references.size()),
              BigShow::kReferences);
    EXPECT_EQ(count_of(log(), kNotReading), 1u) << log();
}

}  // namespace
}  // namespace mediahold::frontend::testing
