#pragma once
// What a request to an actor reports when it cannot be delivered or answered.

#include <string>
#include <string_view>

namespace mediahold::actor {

class MailboxError {
public:
    enum class Kind { Closed, Timeout };

    static MailboxError closed() noexcept { return MailboxError(Kind::Closed); }
    static MailboxError timeout() noexcept { return MailboxError(Kind::Timeout); }

    Kind kind() const noexcept { return kind_; }
    // "Mailbox has closed" or "Message delivery timed out".
    std::string_view display() const noexcept;

    friend bool operator==(const MailboxError&, const MailboxError&) = default;

private:
    explicit MailboxError(Kind kind) noexcept : kind_(kind) {}
    Kind kind_;
};

// MailboxError(Mailbox has closed)
void debug_write(std::string& out, const MailboxError& error);

}  // namespace mediahold::actor
