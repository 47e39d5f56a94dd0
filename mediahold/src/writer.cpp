#include "writer.hpp"

#include "holdkit/pipes/packet.hpp"
#include "memory/idle_trim.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

namespace mediahold {

namespace {
// A write's buffer kept for the next one up to this size; a larger one is given back.
constexpr std::size_t kKeptBuffer = 64 * 1024;

void release_if_large(std::vector<std::uint8_t>& buffer) {
    buffer.clear();
    if (buffer.capacity() > kKeptBuffer) std::vector<std::uint8_t>().swap(buffer);
}
}  // namespace

Writer::Writer(std::shared_ptr<holdkit::platform::LocalSocket> socket, Reports reports, std::size_t max_queued)
    : socket_(std::move(socket)), reports_(std::move(reports)), max_queued_(max_queued),
      progress_(socket_->get_executor()) {
    progress_.expires_at(asio::steady_timer::time_point::max());
}

std::shared_ptr<Writer> Writer::start(std::shared_ptr<holdkit::platform::LocalSocket> socket, Reports reports,
                                      std::size_t max_queued) {
    return std::make_shared<Writer>(std::move(socket), std::move(reports), max_queued);
}

bool Writer::append(std::span<const std::uint8_t> payload) {
    if (broken_) return false;
    const std::size_t size = holdkit::pipes::PACKET_HEADER_SIZE + payload.size();
    // The write in progress does not count, nor the largest packet waiting behind it: both exist
    // already, and a reply larger than the bound, which a client that reads must get, may wait
    // there behind statuses the writer has not taken yet. The rest is what a client that stopped
    // reading leaves behind.
    const std::size_t largest = std::max(largest_queued_, size);
    if (queued_.size() + size - largest > max_queued_) {
        const std::size_t queued = queued_bytes();
        failure_reported_ = true;
        fail(holdkit::IoError::from_os(ENOBUFS));
        std::error_code ignored;
        socket_->shutdown(asio::socket_base::shutdown_both, ignored);
        if (reports_.overflowed) reports_.overflowed(queued);
        return false;
    }
    const auto header = holdkit::pipes::encode_packet_length(payload.size());
    queued_.insert(queued_.end(), header.begin(), header.end());
    queued_.insert(queued_.end(), payload.begin(), payload.end());
    queued_end_ += size;
    largest_queued_ = largest;
    if (!writing_task_) {
        writing_task_ = true;
        asio::co_spawn(socket_->get_executor(), write_queued(shared_from_this()), asio::detached);
    }
    return true;
}

holdkit::Result<Writer::Ticket, holdkit::IoError> Writer::queue_reply(std::span<const std::uint8_t> payload) {
    if (!append(payload)) return holdkit::Err{*broken_};
    replies_end_ = queued_end_;
    return Ticket{queued_end_};
}

void Writer::post_notification(std::span<const std::uint8_t> payload) {
    if (append(payload)) {
        notifications_end_ = queued_end_;
        return;
    }
    if (claim_failure_report() && reports_.notifications_lost) reports_.notifications_lost(*broken_);
}

asio::awaitable<Writer::Written> Writer::written(Ticket ticket) {
    // Held while waiting: the writer may otherwise go with its connection.
    auto self = shared_from_this();
    while (!broken_ && written_end_ < ticket.end) {
        co_await progress_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (written_end_ >= ticket.end) co_return Written{};
    co_return holdkit::Err{*broken_};
}

bool Writer::claim_failure_report() {
    if (!broken_ || failure_reported_) return false;
    failure_reported_ = true;
    return true;
}

void Writer::fail(holdkit::IoError error) {
    const bool reply_lost = replies_end_ > written_end_;
    const bool notifications_lost = notifications_end_ > written_end_;
    broken_ = std::move(error);
    std::vector<std::uint8_t>().swap(queued_);
    queued_end_ = written_end_;
    progress_.cancel();
    // A lost reply is reported by the request that waits for it.
    if (notifications_lost && !reply_lost && claim_failure_report() && reports_.notifications_lost) {
        reports_.notifications_lost(*broken_);
    }
}

asio::awaitable<void> Writer::write_queued(std::shared_ptr<Writer> /*self*/) {
    while (!broken_ && !queued_.empty()) {
        writing_.swap(queued_);
        largest_queued_ = 0;
        const std::uint64_t batch_end = written_end_ + writing_.size();
        auto done = co_await holdkit::pipes::detail::write_all(*socket_, asio::buffer(writing_),
                                                               &holdkit::pipes::write_zero_error);
        release_if_large(writing_);
        if (broken_) break;  // overflowed while this write waited
        if (!done) {
            fail(std::move(done).error());
            break;
        }
        written_end_ = batch_end;
        progress_.cancel();
    }
    writing_task_ = false;
    std::vector<std::uint8_t>().swap(writing_);
    if (queued_.empty()) std::vector<std::uint8_t>().swap(queued_);
    memory::note_work_ended(socket_->get_executor());
}

}  // namespace mediahold
