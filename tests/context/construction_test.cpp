/*
 * Tests how the shell context is built on its own thread and how a failed build is reported.
 * try_build_on_context_thread runs a builder on a separate named thread with a large stack and
 * gives an optional context, which is empty if the builder throws. build_context_on_thread ends
 * the process with code 101 in that case instead. expect_built aborts on an error Result with a
 * message in the form of a Rust panic: the thread label, the source position and the error's debug
 * form.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>

#include "context/context_thread.h"
#include "context/window_pattern_error.h"

namespace {

using qm::context::ShellContext;

// Seven empty, null or nullopt initialisers, enough for tests that only need some context to be
// returned.
ShellContext empty_context()
{
    return ShellContext{{}, nullptr, {}, std::nullopt, {}, {}, std::nullopt};
}

TEST(PatternError, DebugFormNamesBothFields)
{
    // The debug form quotes the message and escapes quotes, backslashes and newlines. The text say
    // "hi" followed by a backslash and a newline comes out as say \"hi\"\\\n.
    EXPECT_EQ(qm::context::format_pattern_error({3, "unclosed character class"}),
              "WindowPatternError { pos: 3, msg: \"unclosed character class\" }");
    EXPECT_EQ(qm::context::format_pattern_error({0, "say \"hi\"\\\n"}),
              "WindowPatternError { pos: 0, msg: \"say \\\"hi\\\"\\\\\\n\" }");
    EXPECT_EQ(qm::context::debug_form(qm::Error("relative URL without a base")),
              "Error { message: \"relative URL without a base\" }");
}

// The death test runs in a child process. Its regex requires the thread label, this file with a
// line and a column, and the error's debug form, with parentheses and braces escaped.
TEST(ContextThreadDeathTest, FailedConversionReportsThreadPositionAndErrorThenAborts)
{
    auto build = [] {
        return qm::context::try_build_on_context_thread([]() -> ShellContext {
            (void)qm::context::expect_built(qm::Result<int>(qm::Error("unexpected character")));
            return empty_context();
        });
    };
    EXPECT_DEATH(build(), "thread 'creating generated shell context' panicked at .*construction_test.cpp:[0-9]+:[0-9]+:\n"
                          "called `Result::unwrap\\(\\)` on an `Err` value: "
                          "Error \\{ message: \"unexpected character\" \\}");
}

TEST(ContextThread, RunsOnANamedThreadWithAnEightMebibyteStack)
{
    std::string os_name;
    std::string label;
    size_t stack_size = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    auto context = qm::context::try_build_on_context_thread([&] {
        // The 16-byte buffer fits the OS thread-name limit, 15 characters plus the terminator,
        // which is why only a 15-character prefix is compared below.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        os_name = name;
        // The label keeps the full name, unlike the OS name, which is cut.
        label = qm::context::current_thread_label();
        pthread_attr_t attributes;
        // pthread_getattr_np reports the running thread's real attributes; they must be destroyed
        // after use.
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        other_thread = !pthread_equal(caller, pthread_self());
        return empty_context();
    });
    ASSERT_TRUE(context.has_value());
    EXPECT_TRUE(other_thread);
    EXPECT_EQ(qm::context::CONTEXT_THREAD_NAME.size(), 32u);
    EXPECT_EQ(label, qm::context::CONTEXT_THREAD_NAME);
    EXPECT_EQ(os_name, qm::context::CONTEXT_THREAD_NAME.substr(0, 15));
    // At least, not exactly, because the system may round the requested stack size up.
    EXPECT_GE(stack_size, 8u * 1024 * 1024);
    // On the calling thread the label is different, so the label belongs to the build thread
    // alone.
    EXPECT_NE(qm::context::current_thread_label(), qm::context::CONTEXT_THREAD_NAME);
}

TEST(ContextThread, ABuildThatThrowsDeliversNoContext)
{
    auto context = qm::context::try_build_on_context_thread([]() -> ShellContext {
        throw std::runtime_error("lost");
    });
    // The exception stays on the build thread; the caller only sees an empty optional.
    EXPECT_FALSE(context.has_value());
}

TEST(ContextThreadDeathTest, ThreadWithoutAContextExitsWith101)
{
    // The message goes to standard error, then the process exits with status 101 rather than
    // carrying on without a context.
    EXPECT_EXIT(qm::context::build_context_on_thread([]() -> ShellContext { throw std::runtime_error("lost"); }),
                ::testing::ExitedWithCode(101), "the generated context failed during its creation");
}

} // namespace
