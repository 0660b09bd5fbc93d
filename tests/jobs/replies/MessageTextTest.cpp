/*
 * Tests CMessageText and StartMessageBoxThread. CMessageText gathers a message's text from pieces
 * up to the length that Begin sets. StartMessageBoxThread shows a record's text on its own thread
 * and reports the answer through a shared CMessageBoxLink. A lambda stands in for the box: it
 * records the text and style and returns a chosen answer. The link's callbacks record
 * acknowledgements and completion. An optional third callback receives the completion as a call to
 * run later, and Detach makes later callbacks do nothing.
 */
#include "jobs/replies/MessageBoxThread.h"
#include "jobs/replies/MessageText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MessageText, TextInPiecesIsCompleteOnlyAtItsLength) {
  std::string text(300, 'x');
  text[0] = '\xE4';  // a-umlaut in the ANSI code page
  CMessageText message;
  ASSERT_TRUE(message.Begin(300, 2));
  const auto* p = reinterpret_cast<const BYTE*>(text.data());
  for (int piece = 0; piece < 3; ++piece) {
    EXPECT_FALSE(message.IsComplete());
    // Each piece is taken whole, and the message is complete only once all 300 declared bytes have
    // arrived.
    EXPECT_EQ(message.Receive(p + piece * 100, 100), 100u);
  }
  ASSERT_TRUE(message.IsComplete());
  EXPECT_EQ(message.GetType(), 2);
  // TakeText returns UTF-8, so the one ANSI byte becomes the two bytes C3 A4 and 301 bytes come
  // back.
  EXPECT_EQ(message.TakeText(), "\xC3\xA4" + std::string(299, 'x'));
}

TEST(MessageText, BytesBeyondTheTextAreDroppedAndNulEndsIt) {
  CMessageText message;
  ASSERT_TRUE(message.Begin(6, 0));
  const std::string piece("ab\0cdefgh", 9);
  // Only the 6 declared bytes are taken from the 9 offered, and the return value counts just
  // those.
  EXPECT_EQ(message.Receive(reinterpret_cast<const BYTE*>(piece.data()), 9), 6u);
  ASSERT_TRUE(message.IsComplete());
  EXPECT_EQ(message.Receive(reinterpret_cast<const BYTE*>(piece.data()), 9), 0u);
  // The NUL at the third byte ends the text, so "cde" is received but not returned.
  EXPECT_EQ(message.TakeText(), "ab");
}

TEST(MessageText, LengthBoundAndEmptyText) {
  CMessageText message;
  // A refused Begin leaves nothing to receive into, so the next Receive takes 0 bytes.
  EXPECT_FALSE(message.Begin(CMessageText::kMaxLength + 1, 0));
  EXPECT_FALSE(message.IsComplete());
  EXPECT_EQ(message.Receive(reinterpret_cast<const BYTE*>("abc"), 3), 0u);

  ASSERT_TRUE(message.Begin(CMessageText::kMaxLength, 0));
  EXPECT_FALSE(message.IsComplete());

  // Begin starts over on the same object, and with length 0 there is nothing to wait for.
  ASSERT_TRUE(message.Begin(0, 1));
  EXPECT_TRUE(message.IsComplete());
  EXPECT_EQ(message.TakeText(), "");
}

// The connection side of a message box, recording what the thread does to it.
struct FakeConnection {
  std::vector<BYTE> acks;
  std::promise<void> finished;
  // Both callbacks capture this, so the connection must stay in place while the thread may still
  // call them.
  std::shared_ptr<CMessageBoxLink> link = std::make_shared<CMessageBoxLink>(
      [this](BYTE ack) { acks.push_back(ack); }, [this] { finished.set_value(); });
};

TEST(MessageBoxThread, StyleAndAnswer) {
  struct Case {
    int type;
    int answer;
    UINT style;
    std::vector<BYTE> acks;
  };
  // Type 0 shows a warning, type 1 an error and type 7 information. Only IDOK sends
  // acknowledgement 1, but the wait below needs completion to be reported in each case.
  const Case cases[] = {
      {0, IDOK, MB_TOPMOST | MB_ICONWARNING, {1}},
      {1, IDOK, MB_TOPMOST | MB_ICONERROR, {1}},
      {7, IDOK, MB_TOPMOST | MB_ICONINFORMATION, {1}},
      {0, 2, MB_TOPMOST | MB_ICONWARNING, {}},  // not confirmed: no acknowledgement
  };
  for (const Case& c : cases) {
    FakeConnection conn;
    std::string shown;
    UINT style = 0;
    auto record = std::make_unique<MessageRecord>(MessageRecord{"Paper low", c.type, conn.link});
    ASSERT_TRUE(StartMessageBoxThread(std::move(record), [&](const std::string& text, UINT s) {
      shown = text;
      style = s;
      return c.answer;
    }));
    // Waiting on the promise the thread sets orders its writes to shown, style and acks before the
    // checks.
    ASSERT_EQ(conn.finished.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(shown, "Paper low");
    EXPECT_EQ(style, c.style) << c.type;
    EXPECT_EQ(conn.acks, c.acks) << c.type;
  }
}

TEST(MessageBoxThread, CompletionRunsOnTheConnectionsThread) {
  std::vector<std::function<void()>> queued;
  std::mutex queueMutex;
  std::promise<void> posted;
  std::vector<BYTE> acks;
  bool finished = false;
  // With the third callback, completion becomes a queued call instead of running the callbacks on
  // the box's thread.
  auto link = std::make_shared<CMessageBoxLink>(
      [&](BYTE ack) { acks.push_back(ack); }, [&] { finished = true; },
      [&](std::function<void()> call) {
        std::lock_guard<std::mutex> lock(queueMutex);
        queued.push_back(std::move(call));
        // Only the first queued call sets the promise, which may be set just once; the second
        // call, from Complete below, only queues.
        if (queued.size() == 1) posted.set_value();
      });
  auto record = std::make_unique<MessageRecord>(MessageRecord{"text", 2, link});
  ASSERT_TRUE(StartMessageBoxThread(std::move(record), [](const std::string&, UINT) { return IDOK; }));
  // The thread queued the call before it made the promise ready.
  ASSERT_EQ(posted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(acks.empty());
  EXPECT_FALSE(finished);
  ASSERT_EQ(queued.size(), 1u);
  // Running the queued call here, as the connection's loop would, sends the acknowledgement and
  // the finish.
  queued[0]();
  EXPECT_EQ(acks, std::vector<BYTE>{1});
  EXPECT_TRUE(finished);

  // Detached before the queued call runs: it does nothing.
  acks.clear();
  finished = false;
  link->Complete(true);
  ASSERT_EQ(queued.size(), 2u);
  // Detach falls between queuing and running, so the call finds the link cut.
  link->Detach();
  queued[1]();
  EXPECT_TRUE(acks.empty());
  EXPECT_FALSE(finished);
}

TEST(MessageBoxThread, ConnectionGoneBeforeTheAnswerIsLeftAlone) {
  std::promise<void> release;
  std::promise<void> shown;
  bool touched = false;
  {
    auto link = std::make_shared<CMessageBoxLink>([&](BYTE) { touched = true; }, [&] { touched = true; });
    auto record = std::make_unique<MessageRecord>(MessageRecord{"text", 0, link});
    ASSERT_TRUE(StartMessageBoxThread(std::move(record), [&](const std::string&, UINT) {
      shown.set_value();
      release.get_future().wait();
      return IDOK;
    }));
    // Waiting until the box is shown makes the Detach below happen while the box is open.
    shown.get_future().wait();
    link->Detach();  // the connection is destroyed while the box is open
    // The thread holds the only other reference to the link: it has ended once that is gone.
    std::weak_ptr<CMessageBoxLink> weak = link;
    link.reset();
    release.set_value();
    for (int i = 0; i < 10000 && !weak.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(weak.expired());
  }
  // Neither callback ran after Detach, even though the box answered IDOK.
  EXPECT_FALSE(touched);
}

}  // namespace
