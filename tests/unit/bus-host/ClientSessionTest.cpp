/*
 * Puts a ClientSession on one end of a non-blocking socket pair and reads the other end as its
 * client would. Lines and messages must arrive whole, in order and newline-terminated, and a
 * client that stops reading must run the queue into its limit instead of blocking the sender. The
 * later tests follow a password guess: BeginCommand hands out a record, Deliver fills in its
 * outcome from the matching reply, and EndCommand frees the command's place. With a throttle
 * attached, the penalty must stand before the client can read the reply.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"

namespace {

using BusHost::ClientSession;
using Nimbex::Utilities::Message;
using Nimbex::Utilities::MessageBusConnectorBasePlugin;

class AClientSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        peer.Reset(fds[1]);
        BusHost::SessionLimits limits;
        limits.maxQueuedMessages = 3;
        limits.maxInFlight = 2;
        session = std::make_shared<ClientSession>(1, BusHost::UniqueFd(fds[0]), BusHost::PeerCredentials{}, limits,
                                                  std::make_shared<BusHost::LoopWaker>(), nullptr);
    }

    std::string ReadPeer()
    {
        char buffer[4096];
        // Makes a single read, so at most 4096 bytes come back. The socket does not block: with
        // nothing to read, at end of stream or on an error the result is an empty string.
        const ssize_t count = ::read(peer.Get(), buffer, sizeof buffer);
        return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
    }

    BusHost::UniqueFd peer;
    std::shared_ptr<ClientSession> session;
};

TEST_F(AClientSession, WritesQueuedMessagesAsLinesInOrder)
{
    session->EnqueueLine("{\"a\":1}");
    session->Deliver(std::make_shared<Message>(L"event", L"service.quarantine", L"e1"));

    ASSERT_EQ(session->Flush(), ClientSession::IoResult::Ok);
    EXPECT_EQ(ReadPeer(), "{\"a\":1}\n"
                          "{\"type\":\"event\",\"name\":\"service.quarantine\",\"id\":\"e1\",\"payload\":{}}\n");
    EXPECT_FALSE(session->HasOutput());
}

TEST_F(AClientSession, OverflowsInsteadOfWaitingWhenItsClientDoesNotRead)
{
    // Lines go straight to the socket until it is full; then they queue.
    const std::string big(64 * 1024, 'x');
    // Stops after 1000 lines of 64 KiB, about 62 MiB, so that a session that never starts to queue
    // fails the assertion below.
    for (int i = 0; i < 1000 && !session->HasOutput(); ++i) {
        ASSERT_TRUE(session->EnqueueLine(big));
    }
    ASSERT_TRUE(session->HasOutput());
    // The line that ended the loop above already holds one of the three places, so i = 1 and i = 2
    // fill the rest and the next line must be refused.
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(session->EnqueueLine("line"));
    }
    EXPECT_FALSE(session->EnqueueLine("one too many"));
    EXPECT_TRUE(session->Overflowed());
    EXPECT_FALSE(session->EnqueueLine("later"));
}

TEST_F(AClientSession, KeepsEveryLineWholeAndInOrderWhenThreadsWriteWhileTheSocketFillsAndDrains)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    BusHost::UniqueFd reader(fds[1]);
    BusHost::SessionLimits limits;
    // Out of reach for this test: 1200 lines of about 300 kB at most come to some 360 MB, below 1
    // GiB. The writers ignore EnqueueLine's result, so no line may be refused.
    limits.maxQueuedMessages = 1 << 20;
    limits.maxQueuedBytes = 1u << 30;
    auto busy = std::make_shared<ClientSession>(3, BusHost::UniqueFd(fds[0]), BusHost::PeerCredentials{}, limits,
                                                std::make_shared<BusHost::LoopWaker>(), nullptr);
    constexpr int writers = 4;
    constexpr int linesEach = 300;
    // Sizes from a few bytes to more than a socket takes at once, so that
    // writes end inside lines and inside the newlines' batches.
    const auto lineOf = [](int writer, int index) {
        // Depends on writer and index alone, so the check at the end can rebuild each line. Writer
        // 1 with index 0 gets 104729 letters b; writer 3 with index 0 gets 314187 % 300000 = 14187
        // letters d.
        const std::size_t padding = static_cast<std::size_t>((index * 7919 + writer * 104729) % 300000);
        return std::to_string(writer) + ":" + std::to_string(index) + ":" + std::string(padding, 'a' + writer);
    };
    std::size_t expected = 0;
    for (int w = 0; w < writers; ++w) {
        for (int i = 0; i < linesEach; ++i) {
            expected += lineOf(w, i).size() + 1;
        }
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < linesEach; ++i) {
                busy->EnqueueLine(lineOf(w, i));
            }
        });
    }
    // The loop's part: flush what queued while reading the other end.
    std::string received;
    // Turns a lost byte into a failed size check after a minute instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received.size() < expected && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NE(busy->Flush(), ClientSession::IoResult::Failed);
        char buffer[65536];
        const ssize_t count = ::read(reader.Get(), buffer, sizeof buffer);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        } else {
            // Waits at most 10 ms for input and then goes back to Flush, because lines left in the
            // queue need this thread to flush them.
            pollfd wait{reader.Get(), POLLIN, 0};
            ::poll(&wait, 1, 10);
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(received.size(), expected);
    // Holds the index due next from each writer. Lines of different writers may interleave freely;
    // only the order within one writer is fixed.
    std::vector<int> next(writers, 0);
    std::size_t at = 0;
    while (at < received.size()) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(at, end - at);
        const int writer = line[0] - '0';
        // Guards the index into next. An empty line would give '\0' - '0' = -48 and fail here.
        ASSERT_TRUE(writer >= 0 && writer < writers) << line.substr(0, 40);
        ASSERT_EQ(line, lineOf(writer, next[writer])) << "line " << next[writer] << " of writer " << writer;
        ++next[writer];
        at = end + 1;
    }
    EXPECT_EQ(next, std::vector<int>(writers, linesEach));
    EXPECT_FALSE(busy->HasOutput());
}

TEST_F(AClientSession, LearnsWhatAPasswordGuessCameToFromTheReplyToThatVeryCommand)
{
    using Outcome = BusHost::PasswordThrottle::Outcome;
    struct Case {
        const char* what;
        bool success;
        const wchar_t* errormsg;
        Outcome outcome;
    };
    const Case cases[] = {
        {"success: the password was right", true, nullptr, Outcome::Right},
        {"a wrong password", false, MessageBusConnectorBasePlugin::PasswordWrongText, Outcome::Wrong},
        {"no password to check", false, MessageBusConnectorBasePlugin::PasswordRequiredText, Outcome::Unchecked},
        {"another failure", false, L"The file could not be deleted", Outcome::Unchecked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto guess = std::make_shared<Message>(L"command", L"quarantine.delete", L"same", 1);
        auto other = std::make_shared<Message>(L"command", L"quarantine.getfilecount", L"same", 1);
        // Both commands carry the id "same", so the id alone cannot tell their replies apart. Only
        // the guess gets a record.
        const auto record = session->BeginCommand(guess, true);
        EXPECT_EQ(session->BeginCommand(other, false), nullptr);
        // A reply to another command with the same id proves nothing.
        session->Deliver(Message::ReplyTo(other, true));
        // A record starts as Lost and stays so until the right reply arrives.
        EXPECT_EQ(record->outcome.load(), Outcome::Lost);

        auto reply = Message::ReplyTo(guess, c.success);
        if (c.errormsg != nullptr) {
            reply->SetValue(L"payload.errormsg", c.errormsg);
        }
        session->Deliver(reply);
        EXPECT_EQ(record->outcome.load(), c.outcome);
        // Ends the unrecorded command and then the guess, or the next round would begin with both
        // of the two places taken.
        session->EndCommand();
        session->EndCommand(record);
        ASSERT_EQ(session->Flush(), ClientSession::IoResult::Ok);
        ReadPeer();
    }
}

TEST_F(AClientSession, LeavesAGuessLostWhenItsReplyNeverArrivesAndLimitsTheCommandsInFlight)
{
    auto first = std::make_shared<Message>(L"command", L"quarantine.delete", L"a", 1);
    const auto record = session->BeginCommand(first, true);
    EXPECT_TRUE(session->MayDispatch());
    session->BeginCommand(std::make_shared<Message>(L"command", L"quarantine.rescan", L"b", 1), false);
    EXPECT_FALSE(session->MayDispatch());

    // No reply was delivered, so ending the command leaves the outcome at Lost and frees one of
    // the two places.
    session->EndCommand(record);
    EXPECT_EQ(record->outcome.load(), BusHost::PasswordThrottle::Outcome::Lost);
    EXPECT_TRUE(session->MayDispatch());
}

TEST_F(AClientSession, WithAThrottlePenalisesAWrongPasswordBeforeTheClientCanReadTheReply)
{
    using Outcome = BusHost::PasswordThrottle::Outcome;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    BusHost::UniqueFd other(fds[1]);
    const uid_t user = 1000;
    BusHost::PeerCredentials credentials;
    credentials.uid = user;
    auto throttle = std::make_shared<BusHost::PasswordThrottle>();
    auto throttled =
        std::make_shared<ClientSession>(2, BusHost::UniqueFd(fds[0]), credentials, BusHost::SessionLimits{},
                                        std::make_shared<BusHost::LoopWaker>(), nullptr, throttle);
    auto guess = std::make_shared<Message>(L"command", L"quarantine.delete", L"g", 1);
    // The guess is opened at the throttle by hand, before the command begins, so that the
    // settlement in Deliver has a running guess to end.
    throttle->BeginGuess(user, ClientSession::Clock::now());
    const auto record = throttled->BeginCommand(guess, true);

    auto reply = Message::ReplyTo(guess, false);
    reply->SetValue(L"payload.errormsg", MessageBusConnectorBasePlugin::PasswordWrongText);
    // Settles the record and writes the reply in one call; the read below needs no Flush first.
    throttled->Deliver(reply);
    // The reply is on the socket, and the next guess already waits.
    char buffer[4096];
    const ssize_t count = ::read(other.Get(), buffer, sizeof buffer);
    ASSERT_GT(count, 0);
    EXPECT_NE(std::string(buffer, static_cast<std::size_t>(count)).find("\"success\":false"), std::string::npos);
    // Depends on the real clock: this must run within the 500 ms that the first wrong password
    // costs.
    EXPECT_FALSE(throttle->MayGuess(user, ClientSession::Clock::now()));
    EXPECT_EQ(throttle->Failures(user), 1u);
    EXPECT_EQ(record->Delay(), std::chrono::milliseconds(500));

    // The worker settles again when the handler returns; that counts nothing more.
    record->Settle(*throttle, Outcome::Lost, ClientSession::Clock::now());
    EXPECT_EQ(throttle->Failures(user), 1u);
    EXPECT_EQ(record->outcome.load(), Outcome::Wrong);
    throttled->EndCommand(record);
}

} // namespace
