#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "ClientSession.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"

namespace {

using namespace std::chrono_literals;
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
        limits.firstPasswordDelay = 500ms;
        session = std::make_shared<ClientSession>(1, BusHost::UniqueFd(fds[0]), BusHost::PeerCredentials{}, limits,
                                                  std::make_shared<BusHost::LoopWaker>(), nullptr);
    }

    // Runs one command through the session and delivers the reply the
    // dispatch would give.
    // passwordChecked: the dispatch took the password member (a protected command).
    void Answer(const std::wstring& id, bool carriesPassword, bool success, const wchar_t* errormsg,
                bool passwordChecked = true)
    {
        auto command = std::make_shared<Message>(L"command", L"quarantine.delete", id, 1);
        session->BeginCommand(id, L"quarantine.delete", carriesPassword);
        auto reply = Message::ReplyTo(command, success);
        if (errormsg != nullptr) {
            reply->SetValue(L"payload.errormsg", errormsg);
        }
        session->Deliver(reply);
        session->EndCommand(id, carriesPassword && passwordChecked);
    }

    std::string ReadPeer()
    {
        char buffer[4096];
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
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(session->EnqueueLine("line"));
    }
    EXPECT_FALSE(session->EnqueueLine("one too many"));
    EXPECT_TRUE(session->Overflowed());
    EXPECT_FALSE(session->EnqueueLine("later"));
}

TEST_F(AClientSession, HoldsTheNextCommandBackAfterAWrongPassword)
{
    const auto before = ClientSession::Clock::now();
    Answer(L"c1", true, false, MessageBusConnectorBasePlugin::PasswordWrongText);

    EXPECT_FALSE(session->MayDispatch(ClientSession::Clock::now()));
    EXPECT_GE(session->NotBefore(), before + 500ms);
    EXPECT_TRUE(session->MayDispatch(session->NotBefore()));

    Answer(L"c2", true, false, MessageBusConnectorBasePlugin::PasswordWrongText);
    EXPECT_GE(session->NotBefore(), before + 1000ms);
}

TEST_F(AClientSession, LiftsThePenaltyWhenThePasswordIsRight)
{
    Answer(L"c1", true, false, MessageBusConnectorBasePlugin::PasswordWrongText);
    Answer(L"c2", true, true, nullptr);

    EXPECT_TRUE(session->MayDispatch(ClientSession::Clock::now()));
}

TEST_F(AClientSession, IsNotPenalisedForOtherFailuresOrForSuccessWithoutAPassword)
{
    Answer(L"c1", false, false, MessageBusConnectorBasePlugin::PasswordWrongText);
    Answer(L"c2", true, false, MessageBusConnectorBasePlugin::PasswordRequiredText);
    Answer(L"c3", true, false, L"The file could not be deleted");
    EXPECT_TRUE(session->MayDispatch(ClientSession::Clock::now()));

    Answer(L"c4", true, false, MessageBusConnectorBasePlugin::PasswordWrongText);
    Answer(L"c5", false, true, nullptr);
    EXPECT_FALSE(session->MayDispatch(ClientSession::Clock::now()));
    // A password on an unprotected command is never checked: its success proves nothing.
    Answer(L"c6", true, true, nullptr, false);
    EXPECT_FALSE(session->MayDispatch(ClientSession::Clock::now()));
}

TEST_F(AClientSession, RunsOneCommandAtATimeWhilePenalised)
{
    Answer(L"c1", true, false, MessageBusConnectorBasePlugin::PasswordWrongText);
    const auto later = session->NotBefore();
    session->BeginCommand(L"c2", L"quarantine.getfilecount", false);
    EXPECT_FALSE(session->MayDispatch(later));
    session->EndCommand(L"c2");
    EXPECT_TRUE(session->MayDispatch(later));
}

} // namespace
