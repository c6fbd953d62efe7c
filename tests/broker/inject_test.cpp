/*
 * Drives the injection path end to end, with a real shell as the seat and small helper programs as
 * translators. Endpoint input is handed to the attached translator, whose keys are typed into the
 * seat through the shared InputWriter. While an injection runs its floor is open and controller
 * input is held there, to be released behind the injected keys. When a translator misses its
 * deadline or its pipe fails, the handle is marked faulted, the process is ended and later input
 * goes to the seat directly. The tests observe this through shell output, the floor, the fault
 * flag and captured stderr.
 */
#include "broker/inject.h"

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "broker/seat_fixture.h"
#include "support/eventually.h"
#include "support/bytes.h"

namespace vyr::broker {
namespace {

using vyr::testing::byte_copy;

using namespace std::chrono_literals;
using testing::ShellSeat;
using vyr::testing::eventually;

// The lock is held just for this expression, so the answer can be out of date once returned. Tests
// that expect a change therefore poll it through eventually().
bool floor_open(const InjectHandle& inject) {
  return (*inject.floor->lock())->is_open();
}

TEST(InjectCommitDeadline, DecimalMillisecondsOrElseFiveSeconds) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds deadline;
  };
  // The text must be a plain decimal number as a whole: " 5" is not trimmed and "-1" is not
  // clamped, so both give the default. "0" does count as a number and yields a deadline of 0ms.
  const Case cases[] = {{std::nullopt, 5000ms}, {"abc", 5000ms},   {" 5", 5000ms},
                        {"-1", 5000ms},         {"", 5000ms},      {"0", 0ms},
                        {"250", 250ms},         {"60000", 60000ms}};
  for (const auto& c : cases) {
    EXPECT_EQ(inject_commit_deadline_from(c.value), c.deadline) << c.value.value_or("<unset>");
  }
}

TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // One truncated but so far valid sequence gives one replacement, while bytes that cannot belong
  // together are replaced singly. ED may not be followed by A0, so ED A0 80 gives three, and F4 90
  // 80 80 gives four. After F0 9F 98 the "!" is kept, since it is not part of the broken sequence.
  // The literal "a\xFF" is split from "b" because the hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xE2\x82\xAC and \xF0\x9F\x98\x80", "\xE2\x82\xAC and \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kR + "b"},
      {"a\xC3", "a" + kR},                      // cut short at the end
      {"\xF0\x9F\x98!", kR + "!"},              // one replacement for one broken sequence
      {"\xC0\xAF", kR + kR},                    // overlong form
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
      {"\x80", kR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(byte_copy(c.bytes)), c.text);
  }
}

class InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { input_ = InputWriter::create(seat_.pty(), "").value(); }

  // The default of 20s is long enough that a slow machine does not cause a fault in tests about
  // something else; tests about faults pass a short deadline. The check is EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::shared_ptr<InjectHandle> attach(const char* program,
                                       std::optional<std::chrono::milliseconds> deadline = 20s) {
    auto inject = attach_translator("seat-t", input_, program, deadline);
    EXPECT_TRUE(inject);
    return inject;
  }
  void endpoint_input(const InjectHandle* inject, std::string_view text) {
    deliver_endpoint_input("seat-t", inject, *input_, byte_copy(text));
  }
  // Keeps the order of a controller keystroke: the translator is told first, then the bytes are
  // either held by the floor or queued for the seat. The notice is what lets a translator react to
  // input whose bytes are still held.
  void controller_input(const InjectHandle* inject, std::string_view text) {
    notify_controller_input(inject);
    deliver_controller_input(inject, *input_, byte_copy(text));
  }
  // Waits until the translator's process has been shut down after a fault.
  static bool shut_down(const InjectHandle& inject) {
    // Waits for both signs, so that a caller may go on to probe the process and not just the flag.
    return eventually([&] { return inject.is_faulted() && !inject.translator->pid(); });
  }

  // Declared before input_, so the fixture gives up its reference to the writer before the seat is
  // destroyed.
  ShellSeat seat_;
  std::shared_ptr<InputWriter> input_;
};

TEST_F(InjectionTest, AnInjectionShowsInTheSeat) {
  ::testing::internal::CaptureStderr();
  auto inject = attach(VYR_TEST_TRANSLATOR_TYPIST);
  endpoint_input(inject.get(), "echo A$((1+1))");
  // The terminal echoes the typed text as "A$((1+1))", so "A2" can come only from the shell having
  // run the line. The input had no line end; the translator supplied the Enter.
  EXPECT_TRUE(seat_.wait_for("A2\r\n")) << seat_.output();
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ENDPOINT_INJECT:seat-t (14 bytes → translation binary)\n"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(inject->is_faulted());
}

TEST_F(InjectionTest, ControllerInputDuringAnInjectionFollowsTheInjectedKeys) {
  auto inject = attach(VYR_TEST_TRANSLATOR_TYPIST);
  // The translator types this, then holds the injection open until controller input comes.
  endpoint_input(inject.get(), "echo A$((1+1)) #hold");
  // The echo of "#hold" shows that the keys have been typed while the line is still without its
  // Enter. To the shell it is a comment, so the line prints just A2.
  ASSERT_TRUE(seat_.wait_for("#hold")) << seat_.output();
  ASSERT_TRUE(floor_open(*inject));
  controller_input(inject.get(), "echo B$((2+2))\n");
  controller_input(inject.get(), "echo C$((3+3))\n");

  ASSERT_TRUE(seat_.wait_for("C6\r\n")) << seat_.output();
  auto output = seat_.output();
  // Let through early, the held bytes would have joined the injected line before its Enter,
  // inside its comment.
  auto a = output.find("A2\r\n");
  auto b = output.find("B4\r\n");
  auto c = output.find("C6\r\n");
  ASSERT_NE(a, std::string::npos) << output;
  ASSERT_NE(b, std::string::npos) << output;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // Polled because the last held bytes are popped while the floor is still open; it closes on the
  // next look, which can come after C6 is visible.
  EXPECT_TRUE(eventually([&] { return !floor_open(*inject); }));
}

TEST_F(InjectionTest, ATranslatorThatNeverCommitsFaultsAndInputThenGoesStraightToTheSeat) {
  ::testing::internal::CaptureStderr();
  auto inject = attach(VYR_TEST_TRANSLATOR_MUTE, 200ms);
  // Taken now because the handle no longer gives a pid after the shutdown.
  auto pid = inject->translator->pid();
  ASSERT_TRUE(pid);
  endpoint_input(inject.get(), "echo never");
  ASSERT_TRUE(shut_down(*inject));
  // Signal 0 only tests whether the process exists. It would still succeed for an ended process
  // that has not been reaped, so a failure here shows that it was reaped too.
  EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the translator process must be gone";

  // No translator adds the Enter now, so the text brings its own line end. That makes the 15 bytes
  // expected in the log: 14 for the command and one for the newline.
  endpoint_input(inject.get(), "echo D$((4+4))\n");
  EXPECT_TRUE(seat_.wait_for("D8\r\n")) << seat_.output();
  controller_input(inject.get(), "echo E$((5+5))\n");
  EXPECT_TRUE(seat_.wait_for("E10\r\n")) << seat_.output();
  EXPECT_FALSE(floor_open(*inject));

  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — "
                        "terminating binary, reverting to raw inject\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(
      errors.find("ENDPOINT_INJECT:seat-t (15 bytes, idle-direct — activity not yet gated)\n"),
      std::string::npos)
      << errors;
}

TEST_F(InjectionTest, AZeroDeadlineFaultsTheFirstInjectionAtOnce) {
  // This translator does commit when given time, so the fault here comes from the deadline alone.
  auto inject = attach(VYR_TEST_TRANSLATOR_TYPIST, 0ms);
  endpoint_input(inject.get(), "echo typed");
  EXPECT_TRUE(shut_down(*inject));
}

TEST_F(InjectionTest, ATranslatorThatHasExitedFaultsAtTheNextInjection) {
  auto inject = attach(VYR_TEST_TRANSLATOR_QUITTER);
  // The quitter leaves at once; the injection finds it gone.
  endpoint_input(inject.get(), "echo lost");
  EXPECT_TRUE(shut_down(*inject));
  endpoint_input(inject.get(), "echo F$((6+6))\n");
  EXPECT_TRUE(seat_.wait_for("F12\r\n")) << seat_.output();
}

// Whether the process has ended and waits to be reaped.
bool exited(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field of stat is the program name in parentheses and may itself contain ")", so the
  // last one is searched for. In "12 (a) b) Z 1" that finds ") Z", the state of an ended process.
  // If the file cannot be read the text is empty and the result is false.
  auto name_end = text.rfind(')');
  return name_end != std::string::npos && text.substr(name_end, 3) == ") Z";
}

TEST_F(InjectionTest, ANoticeThatFindsTheTranslatorGoneLeavesTheNextInjectionAFailedWrite) {
  auto inject = attach(VYR_TEST_TRANSLATOR_QUITTER);
  auto pid = inject->translator->pid();
  ASSERT_TRUE(pid);
  // An ended process has closed its end of the pipe, so from here on a write to it is certain to
  // fail.
  ASSERT_TRUE(eventually([&] { return exited(*pid); }));
  ::testing::internal::CaptureStderr();
  // The "input" notice meets the closed pipe; the input itself goes on to the seat.
  controller_input(inject.get(), "echo L$((5+6))\n");
  EXPECT_TRUE(seat_.wait_for("L11\r\n")) << seat_.output();
  endpoint_input(inject.get(), "echo lost");
  EXPECT_TRUE(shut_down(*inject));
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("TRANSLATION_FAULT: stdin write failed — terminating binary, reverting "
                        "to raw inject\n"),
            std::string::npos)
      << errors;
  // The fault must come from the failed write; waiting for the deadline would report a missing
  // commit instead.
  EXPECT_EQ(errors.find("no {commit}"), std::string::npos) << errors;
}

TEST_F(InjectionTest, ATranslatorThatStopsReadingDoesNotBlockTheController) {
  auto inject = attach(VYR_TEST_TRANSLATOR_DEAF, 4s);
  // Far more than a pipe holds: the worker is left waiting to write this job.
  endpoint_input(inject.get(), std::string(256 * 1024, 'x'));
  // An open floor means the worker has begun the job, so the controller input below really meets
  // an injection in progress.
  ASSERT_TRUE(eventually([&] { return floor_open(*inject); }));

  // Run on another thread so that a blocked call can be noticed. The 2s wait is half of the 4s
  // deadline, so input released by the fault would come too late to pass. The fault flag is read
  // right after delivery for the same reason.
  auto controller = std::async(std::launch::async, [&] {
    controller_input(inject.get(), "echo G$((7+7))\n");
    return inject->is_faulted();
  });
  ASSERT_EQ(controller.wait_for(2s), std::future_status::ready)
      << "controller input waited for the translator";
  EXPECT_FALSE(controller.get()) << "the input was only let through by the fault";

  // When the injection's time is up the translator is dropped and the held input goes on.
  ASSERT_TRUE(shut_down(*inject));
  EXPECT_TRUE(seat_.wait_for("G14\r\n")) << seat_.output();
}

TEST_F(InjectionTest, JobsPilingUpBehindAStuckTranslatorAreBoundedAndCountedAsRefused) {
  auto inject = attach(VYR_TEST_TRANSLATOR_DEAF, 2s);
  endpoint_input(inject.get(), std::string(256 * 1024, 'x'));
  // The first job must have left the queue before it is filled. Otherwise it would take one of the
  // places counted below and the last "j" would be refused too early.
  ASSERT_TRUE(eventually([&] { return floor_open(*inject); }));
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < kInjectJobQueueDepth; ++i) endpoint_input(inject.get(), "j");
  EXPECT_FALSE(input_->backpressure());
  endpoint_input(inject.get(), "one too many");
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(input_->backpressure());
  // A refused job is dropped and reported as backpressure. Sending it directly would type it into
  // the seat ahead of jobs that arrived earlier.
  EXPECT_EQ(errors.find("idle-direct"), std::string::npos) << "a dropped job must not pass by";
  EXPECT_TRUE(shut_down(*inject));
}

TEST(InjectAttach, AMissingTranslatorLeavesTheSeatWithoutOne) {
  ShellSeat seat;
  auto input = InputWriter::create(seat.pty(), "").value();
  ::testing::internal::CaptureStderr();
  auto inject = attach_translator("seat-m", input, "/nonexistent/vyr-translator");
  auto errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(inject, nullptr);
  EXPECT_TRUE(errors.starts_with("TRANSLATION_SPAWN_FAILED:/nonexistent/vyr-translator: "))
      << errors;
  EXPECT_NE(errors.find(" — degrading to raw inject\n"), std::string::npos) << errors;

  ::testing::internal::CaptureStderr();
  // A null handle selects the direct route. The 8 bytes in the log are "echo H", the byte FF and
  // the newline; a replacement character is three bytes long and would have made it 10.
  deliver_endpoint_input("seat-m", nullptr, *input, byte_copy("echo H\xff\n"));
  errors = ::testing::internal::GetCapturedStderr();
  // Straight to the seat, bytes unchanged.
  EXPECT_TRUE(seat.wait_for("H\xff\r\n")) << seat.output();
  EXPECT_NE(errors.find("ENDPOINT_INJECT:seat-m (8 bytes, idle-direct — activity not yet gated)"),
            std::string::npos);
}

TEST_F(InjectionTest, EndpointInputThatIsNotUtf8ReachesTheTranslatorWithReplacements) {
  auto inject = attach(VYR_TEST_TRANSLATOR_TYPIST);
  // Unlike the direct route, the way through the translator carries text, so the byte FF arrives
  // as U+FFFD.
  endpoint_input(inject.get(), "echo J\xff");
  EXPECT_TRUE(seat_.wait_for("J\xEF\xBF\xBD\r\n")) << seat_.output();
}

}  // namespace
}  // namespace vyr::broker
