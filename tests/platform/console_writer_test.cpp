// The console writer: a console that stops taking output never holds up the caller, lines come
// out in the order they were posted, and what had to be dropped is counted and said.
#include "platform/console_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rd {
namespace {

using namespace std::chrono_literals;

// A console that takes nothing while it is held (a selection in a classic console, a pipe
// nobody reads) and records what it was given.
struct HeldConsole {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int inside = 0;  // writes under way, stuck while held
    std::vector<std::pair<ConsoleStream, std::string>> lines;

    ConsoleWriter::Sink sink() {
        return [this](ConsoleStream s, std::string_view line) {
            std::unique_lock lock(mu);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return !held; });
            --inside;
            lines.emplace_back(s, std::string(line));
        };
    }
    void hold() {
        std::lock_guard lock(mu);
        held = true;
    }
    void release() {
        {
            std::lock_guard lock(mu);
            held = false;
        }
        cv.notify_all();
    }
    bool wait_stuck(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return inside > 0; });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& l : lines) out.push_back(l.second);
        return out;
    }
};

TEST(ConsoleWriter, LinesOfBothStreamsComeOutInTheOrderPosted) {
    HeldConsole console;
    {
        ConsoleWriter writer(console.sink(), 64);
        for (int i = 0; i < 40; ++i) {
            writer.post(i % 3 == 0 ? ConsoleStream::Err : ConsoleStream::Out,
                        "line " + std::to_string(i));
        }
        EXPECT_TRUE(writer.flush(10s));
        EXPECT_EQ(writer.dropped(), 0u);
    }
    ASSERT_EQ(console.lines.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(console.lines[i].first, i % 3 == 0 ? ConsoleStream::Err : ConsoleStream::Out);
        EXPECT_EQ(console.lines[i].second, "line " + std::to_string(i));
    }
}

// The caller goes on while the console takes nothing: lines beyond the queue are dropped and
// counted; once the console drains, the kept lines follow in order, the loss is said before
// the lines posted after it, and nothing else is lost.
TEST(ConsoleWriter, AConsoleThatDoesNotDrainNeverHoldsUpTheCaller) {
    constexpr std::size_t CAPACITY = 16;
    constexpr int POSTED = 1000;
    HeldConsole console;
    console.hold();
    ConsoleWriter writer(console.sink(), CAPACITY);

    std::atomic<bool> posted{false};
    std::thread caller([&] {
        writer.post(ConsoleStream::Out, "first");
        // The writer is inside the console's write with "first" before the rest is posted.
        if (!console.wait_stuck(10s)) return;
        for (int i = 0; i < POSTED; ++i) writer.post(ConsoleStream::Out, std::to_string(i));
        posted = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!posted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (!posted) {
        console.release();
        caller.join();
        FAIL() << "a post waited for the held console";
    }
    EXPECT_FALSE(writer.flush(20ms));  // the console still holds the lines back
    EXPECT_EQ(writer.dropped(), POSTED - CAPACITY);

    console.release();
    caller.join();
    ASSERT_TRUE(writer.flush(10s));
    writer.post(ConsoleStream::Out, "after");
    ASSERT_TRUE(writer.flush(10s));

    std::vector<std::string> expected{"first"};
    for (std::size_t i = 0; i < CAPACITY; ++i) expected.push_back(std::to_string(i));
    expected.push_back(console_lost_line(POSTED - CAPACITY));
    expected.push_back("after");
    EXPECT_EQ(console.texts(), expected);
}

// A loss with no line after it is still said, and the writer's end writes what is queued.
TEST(ConsoleWriter, ALossIsSaidEvenWhenNothingFollowsIt) {
    HeldConsole console;
    console.hold();
    {
        ConsoleWriter writer(console.sink(), 2);
        std::atomic<bool> posted{false};
        std::thread caller([&] {
            writer.post(ConsoleStream::Err, "a");
            if (!console.wait_stuck(10s)) return;
            for (const char* t : {"b", "c", "d", "e"}) writer.post(ConsoleStream::Err, t);
            posted = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!posted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        console.release();
        caller.join();
        EXPECT_TRUE(posted);
    }
    EXPECT_EQ(console.texts(), (std::vector<std::string>{"a", "b", "c", console_lost_line(2)}));
}

}  // namespace
}  // namespace rd
