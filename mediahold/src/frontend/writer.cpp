#include "frontend/writer.hpp"

#include "holdkit/pipes/packet.hpp"
#include "memory/idle_trim.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace mediahold {

namespace {
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
// Small writes make small kernel buffers, and the kernel frees each only once the client has read
// all of it: a client that reads a hundred bytes a second frees one well within the stall time.
constexpr std::size_t kWriteSize = 1024;
constexpr std::size_t kMaxBuffers = 16;
// Written without giving other work on the loop a turn, when the client reads as fast as that.
constexpr std::size_t kBurst = 256 * 1024;
// Packets up to this size are copied into blocks of kBlockSize; larger ones are written from the
// payload they were encoded into.
constexpr std::size_t kGathered = 16 * 1024;
constexpr std::size_t kBlockSize = 64 * 1024;
}  // namespace

Writer::Writer(std::shared_ptr<holdkit::platform::LocalSocket> socket, std::shared_ptr<SendBudget> budget,
               Reports reports)
    : socket_(std::move(socket)), budget_(std::move(budget)), reports_(std::move(reports)),
      progress_(socket_->get_executor()), stall_(socket_->get_executor()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
    // Writes are tried at once and waited for only when the socket is full.
    std::error_code ignored;
    socket_->non_blocking(true, ignored);
}

Writer::~Writer() { budget_->release(queued_bytes()); }

std::shared_ptr<Writer> Writer::start(std::shared_ptr<holdkit::platform::LocalSocket> socket,
                                      std::shared_ptr<SendBudget> budget, Reports reports) {
    return std::make_shared<Writer>(std::move(socket), std::move(budget), std::move(reports));
}

void Writer::gather(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                    std::size_t status_bytes) {
    const std::size_t size = header.size() + payload.size();
    if (blocks_.empty() || !blocks_.back().gathers || blocks_.back().bytes.size() + size > kBlockSize) {
        Block block;
        block.gathers = true;
        // Room for many small packets; a lone header before a large payload needs no more.
        block.bytes.reserve(payload.empty() ? size : kBlockSize);
        blocks_.push_back(std::move(block));
    }
    Block& block = blocks_.back();
    block.bytes.insert(block.bytes.end(), header.begin(), header.end());
    block.bytes.insert(block.bytes.end(), payload.begin(), payload.end());
    block.status_bytes += status_bytes;
}

bool Writer::append(std::vector<std::uint8_t> payload, bool notification) {
    if (broken_) return false;
    const std::size_t payload_size = payload.size();
    const std::size_t size = holdkit::pipes::PACKET_HEADER_SIZE + payload_size;
    const std::size_t status_bytes = notification ? size : 0;
    if (status_bytes_ + status_bytes > budget_->limits().hard_limit) {
        // Only what the client has not taken counts: statuses that came in a burst may not have
        // had their turn to be written yet.
        write_ready();
        if (broken_) return false;
        if (status_bytes_ + status_bytes > budget_->limits().hard_limit) {
            close(Closing::FellBehind);
            return false;
        }
    }
    const bool was_over = over_bound();
    const auto header = holdkit::pipes::encode_packet_length(payload_size);
    if (payload_size <= kGathered) {
        gather(header, payload, status_bytes);
    } else {
        gather(header, {}, notification ? header.size() : 0);
        blocks_.push_back(Block{std::move(payload), notification ? payload_size : 0, false});
    }
    status_bytes_ += status_bytes;
    queued_end_ += size;
    budget_->charge(size);
    if (!was_over && over_bound()) {
        taken_ = std::chrono::steady_clock::now();
        watch_stall();
    }
    if (!writing_task_) {
        writing_task_ = true;
        asio::co_spawn(socket_->get_executor(), write_queued(shared_from_this()), asio::detached);
    }
    return true;
}

holdkit::Result<Writer::Ticket, holdkit::IoError> Writer::queue_reply(std::vector<std::uint8_t> payload) {
    if (!append(std::move(payload), false)) return holdkit::Err{*broken_};
    replies_end_ = queued_end_;
    return Ticket{queued_end_};
}

void Writer::post_notification(std::vector<std::uint8_t> payload) {
    if (append(std::move(payload), true)) {
        notifications_end_ = queued_end_;
        return;
    }
    if (claim_failure_report() && reports_.notifications_lost) reports_.notifications_lost(*broken_);
}

asio::awaitable<Writer::Written> Writer::written(Ticket ticket) {
    // Held while waiting: the writer may otherwise go with its connection.
    auto self = shared_from_this();
    while (!broken_ && written_end_ < ticket.end) {
        wake_at_ = std::min(wake_at_, ticket.end);
        co_await progress_.async_wait(as_tuple_awaitable);
    }
    if (written_end_ >= ticket.end) co_return Written{};
    co_return holdkit::Err{*broken_};
}

asio::awaitable<void> Writer::wait_for_room() {
    auto self = shared_from_this();
    while (!broken_ && over_bound()) {
        room_waited_ = true;
        co_await progress_.async_wait(as_tuple_awaitable);
    }
}

bool Writer::claim_failure_report() {
    if (!broken_ || failure_reported_) return false;
    failure_reported_ = true;
    return true;
}

void Writer::wake_waiters() {
    wake_at_ = UINT64_MAX;
    room_waited_ = false;
    progress_.cancel();
}

void Writer::advance(std::size_t count) {
    written_end_ += count;
    budget_->release(count);
    while (count > 0) {
        Block& block = blocks_.front();
        const std::size_t left = block.bytes.size() - front_written_;
        if (count < left) {
            front_written_ += count;
            break;
        }
        count -= left;
        status_bytes_ -= block.status_bytes;
        blocks_.pop_front();
        front_written_ = 0;
    }
    if (written_end_ >= wake_at_ || (room_waited_ && !over_bound())) wake_waiters();
}

void Writer::fail(holdkit::IoError error) {
    const bool reply_lost = replies_end_ > written_end_;
    const bool notifications_lost = notifications_end_ > written_end_;
    broken_ = std::move(error);
    budget_->release(queued_bytes());
    std::deque<Block>().swap(blocks_);
    front_written_ = 0;
    status_bytes_ = 0;
    queued_end_ = written_end_;
    wake_waiters();
    stall_.cancel();
    // A list waiting for its turn gives up once its connection is closed.
    budget_->wake_waiters();
    // A lost reply is reported by the request that waits for it.
    if (notifications_lost && !reply_lost && claim_failure_report() && reports_.notifications_lost) {
        reports_.notifications_lost(*broken_);
    }
}

void Writer::close(Closing why) {
    const std::size_t queued = queued_bytes();
    closed_ = true;
    failure_reported_ = true;
    fail(holdkit::IoError::from_os(why == Closing::Stalled ? ETIMEDOUT : ENOBUFS));
    std::error_code ignored;
    socket_->shutdown(asio::socket_base::shutdown_both, ignored);
    if (reports_.closed) reports_.closed(why, queued);
}

void Writer::gather_next() {
    buffers_.clear();
    std::size_t total = 0;
    std::size_t offset = front_written_;
    for (const Block& block : blocks_) {
        const std::size_t take = std::min(block.bytes.size() - offset, kWriteSize - total);
        buffers_.emplace_back(block.bytes.data() + offset, take);
        total += take;
        offset = 0;
        if (total == kWriteSize || buffers_.size() == kMaxBuffers) break;
    }
}

std::size_t Writer::socket_backlog() const {
    int backlog = 0;
    if (::ioctl(socket_->native_handle(), SIOCOUTQ, &backlog) != 0) return 0;
    return static_cast<std::size_t>(backlog);
}

void Writer::watch_stall() {
    if (stall_watched_ || broken_) return;
    stall_watched_ = true;
    stall_.expires_at(taken_ + budget_->limits().stall_time);
    stall_.async_wait([weak = weak_from_this()](std::error_code) {
        if (auto self = weak.lock()) {
            self->stall_watched_ = false;
            self->check_stall();
        }
    });
}

void Writer::check_stall() {
    if (broken_ || !over_bound()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!blocked_) {
        // The last write went through: the client makes room.
        taken_ = now;
    } else if (const std::size_t backlog = socket_backlog(); backlog < backlog_when_seen_) {
        taken_ = now;
        backlog_when_seen_ = backlog;
    }
    if (now - taken_ >= budget_->limits().stall_time) {
        close(Closing::Stalled);
        return;
    }
    watch_stall();
}

Writer::Flush Writer::write_ready() {
    std::size_t written = 0;
    while (!broken_ && !blocks_.empty()) {
        if (written >= kBurst) return Flush::Burst;
        gather_next();
        std::error_code ec;
        const std::size_t count = socket_->write_some(buffers_, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            blocked_ = true;
            backlog_when_seen_ = socket_backlog();
            return Flush::Full;
        }
        if (ec == asio::error::interrupted) continue;
        if (ec) {
            fail(holdkit::IoError::from_error_code(ec));
            break;
        }
        if (count == 0) {
            fail(holdkit::pipes::write_zero_error());
            break;
        }
        if (blocked_) {
            // The socket was full: the client has read since.
            blocked_ = false;
            taken_ = std::chrono::steady_clock::now();
        }
        advance(count);
        written += count;
    }
    return Flush::Done;
}

asio::awaitable<void> Writer::write_queued(std::shared_ptr<Writer> /*self*/) {
    for (;;) {
        const Flush flush = write_ready();
        if (flush == Flush::Done) break;
        if (flush == Flush::Burst) {
            // Other work on the loop has a turn between bursts to a client that reads fast.
            co_await asio::post(socket_->get_executor(), asio::use_awaitable);
            continue;
        }
        auto [waited] = co_await socket_->async_wait(asio::socket_base::wait_write, as_tuple_awaitable);
        if (waited && !broken_) fail(holdkit::IoError::from_error_code(waited));
    }
    writing_task_ = false;
    memory::note_work_ended(socket_->get_executor());
}

}  // namespace mediahold
