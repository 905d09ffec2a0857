// DaemonProcess against small fake services (app/tests/data/fake_tessardd.sh, started through
// TESSARDD_PATH): the ready line, the copied standard error, the failures and the stop.
#include "app/core/daemon_process.h"

#include "app/tests/support/process_gone.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>

namespace tessard::app {
namespace {

using test::processGone;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Also the absolute path expected when the variable names the script relative to the working
// directory.
const QString kFake = QStringLiteral(TESSARD_SOURCE_DIR "/app/tests/data/fake_tessardd.sh");
// FakeEnv clears exactly these. A setting the script reads that is not listed here would stay set
// for the tests that follow.
const char* const kFakeVars[] = {"FAKE_STDERR_BEFORE", "FAKE_DELAY", "FAKE_STDOUT",
                                 "FAKE_STDERR_AFTER",  "FAKE_END",   "FAKE_PID_FILE"};

using Vars = std::map<std::string, QByteArray>;

// The fake's settings for one test; TESSARDD_PATH names the fake.
class FakeEnv {
 public:
  // Clears first and sets afterwards, so a variable the test does not name is unset and not left
  // over from outside.
  explicit FakeEnv(const Vars& vars, const QString& path = kFake) {
    for (const char* name : kFakeVars) qunsetenv(name);
    for (const auto& [name, value] : vars) qputenv(name.c_str(), value);
    qputenv("TESSARDD_PATH", path.toUtf8());
  }
  // Declared before the Daemon in each test, the settings outlive it, since locals are destroyed
  // in reverse order.
  ~FakeEnv() {
    for (const char* name : kFakeVars) qunsetenv(name);
    qunsetenv("TESSARDD_PATH");
  }
};

// A DaemonProcess whose standard-error lines are collected.
struct Daemon {
  // Declared first and so destroyed last, after the members its callbacks write to.
  DaemonProcess process;
  QStringList log;
  // Empty while a start is still unsettled; the waits depend on that.
  std::optional<DaemonStartResult> result;
  // Counts over all starts of this object and is not reset by start(), so a start settled twice
  // would show.
  int results = 0;

  Daemon() {
    process.setLog([this](const QString& line) { log << line; });
  }
  // Stops the child while log and result still exist, because the callbacks given to process write
  // into them.
  ~Daemon() { stopAndWait(); }

  void start() {
    // Without this a second startAndWait() would return at once with the result of the first
    // start.
    result.reset();
    process.start([this](const DaemonStartResult& r) {
      result = r;
      ++results;
    });
  }
  // True means only that the start was settled, by success or by failure; the caller still has to
  // look at ok().
  bool startAndWait() {
    start();
    return test::waitUntil([this] { return result.has_value(); });
  }
  // True when the stop called back in time. A child that ignores the terminate signal makes this
  // last for the whole grace period.
  bool stopAndWait() {
    bool stopped = false;
    process.stop([&] { stopped = true; });
    return test::waitUntil([&] { return stopped; });
  }
};

// --- ready lines ---------------------------------------------------------------------------------

struct ReadyCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* stdoutText;  // printf format
  int port;                // 0: no handshake; the child then exits with 0
  const char* token;
  const char* logged = nullptr;  // a line the app writes to its standard error, if any
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of ReadyCase.
// Failures then show the case's name and not its raw bytes.
void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ReadyLine : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadyLine, YieldsTheFirstGoodLinesPortAndToken) {
  const ReadyCase& c = GetParam();
  // A case without a handshake ends the script with exit 0, so the start settles as an early exit
  // and need not wait for the ready limit.
  FakeEnv env(Vars{{"FAKE_STDOUT", c.stdoutText}, {"FAKE_END", c.port ? "" : "exit 0"}});
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  if (c.port) {
    ASSERT_TRUE(d.result->ok()) << d.result->errorText().toStdString();
    EXPECT_EQ(d.result->handshake().port, c.port);
    EXPECT_EQ(d.result->handshake().token, QString::fromUtf8(c.token));
  } else {
    ASSERT_FALSE(d.result->ok());
    EXPECT_EQ(d.result->errorText(), "Service error: daemon exited early (code 0)");
  }
  if (c.logged) {
    // The whole line must match, so the app's own messages carry no "[tessardd] " prefix, and each
    // bad ready line is reported once.
    EXPECT_EQ(d.log.count(QString::fromUtf8(c.logged)), 1) << d.log.join('\n').toStdString();
  }
  // Standard output is never copied.
  for (const QString& line : d.log) EXPECT_THAT(line.toStdString(), Not(HasSubstr("noise")));
}

// Fields are searched as plain text. "xport=77" therefore gives port 77, and "tokens" is passed
// over because no equals sign follows "token". In "port= 1 port=88" a blank follows the first
// equals sign, so the search goes on and finds 88. Ports 1 and 65535 are accepted, 0 and 70000 are
// not. A bad line is dropped and reading goes on with the next. The octal \377\300 are bytes that
// are not valid UTF-8.
const ReadyCase kReadyCases[] = {
    {"Plain", "TESSARD_READY port=4321 token=abcDEF123\\n", 4321, "abcDEF123"},
    {"TokenFirst", "TESSARD_READY token=abcDEF123 port=4321\\n", 4321, "abcDEF123"},
    {"ExtraBlanksAndWords", "TESSARD_READY   port=4321    token=abc  and more words\\n", 4321,
     "abc"},
    {"LeadingBlankIsNoReadyLine", " TESSARD_READY port=4321 token=abc\\n", 0, ""},
    {"LowerCaseIsNoReadyLine", "tessard_ready port=4321 token=abc\\n", 0, ""},
    {"MissingTokenThenGoodLine", "TESSARD_READY port=1111\\nTESSARD_READY port=2222 token=good\\n",
     2222, "good", "missing token in: TESSARD_READY port=1111"},
    {"MissingPortShowsNoToken",
     "TESSARD_READY token=s3cret\\nTESSARD_READY port=2222 token=good\\n", 2222, "good",
     "missing port in: TESSARD_READY token=***"},
    {"TwoGoodLinesFirstCounts",
     "TESSARD_READY port=1111 token=first\\nTESSARD_READY port=2222 token=second\\n", 1111,
     "first"},
    {"CrLf", "noise\\r\\nTESSARD_READY port=4321 token=abc\\r\\n", 4321, "abc"},
    {"Cr", "noise\\rTESSARD_READY port=4321 token=abc\\r", 4321, "abc"},
    {"BadUtf8ByteEndsNoReader", "noise \\377\\300 here\\nTESSARD_READY port=4321 token=abc\\n",
     4321, "abc"},
    {"PortZeroDropped", "TESSARD_READY port=0 token=t1\\nTESSARD_READY port=5 token=good\\n", 5,
     "good", "invalid port in: TESSARD_READY port=0 token=***"},
    {"Port70000Dropped",
     "TESSARD_READY port=70000 token=t1\\nTESSARD_READY port=65535 token=good\\n", 65535, "good",
     "invalid port in: TESSARD_READY port=70000 token=***"},
    {"PortNotAnIntegerDropped",
     "TESSARD_READY port=12a token=t1\\nTESSARD_READY port=1 token=good\\n", 1, "good",
     "invalid port in: TESSARD_READY port=12a token=***"},
    {"OnlyBadLinesNoHandshake", "TESSARD_READY port=-1 token=t1\\n", 0, "",
     "invalid port in: TESSARD_READY port=-1 token=***"},
    {"StdoutNoiseIgnored",
     "noise one\\nnoise TESSARD_READY port=9 token=x\\nTESSARD_READY port=4321 token=abc\\n", 4321,
     "abc"},
    {"FieldInsideLongerWord", "TESSARD_READY xport=77 tokens token=abc\\n", 77, "abc"},
    {"BlankAfterEqualsSkipped", "TESSARD_READY port= 1 port=88 token=abc\\n", 88, "abc"},
};

// Names each test after its case, so a failure reads as "CrLf" and not as an index into the table.
INSTANTIATE_TEST_SUITE_P(Table, ReadyLine, ::testing::ValuesIn(kReadyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadyLineParse, FieldsAndFormatErrors) {
  EXPECT_EQ(readyLineField("TESSARD_READY port=1 token=abc", "token"), QString("abc"));
  EXPECT_EQ(readyLineField("TESSARD_READY port=1", "token"), std::nullopt);
  // A tab counts as a blank too: the first "token=" has no value, so the second one supplies "c".
  EXPECT_EQ(readyLineField("a token=\tb token=c", "token"), QString("c"));
  // Each token in the line is masked, not just the first, and the rest of the line is left as it
  // was.
  EXPECT_EQ(maskToken("TESSARD_READY token=abc port=x token=def"),
            "TESSARD_READY token=*** port=x token=***");
  // Too large for 32 bits. It must be refused as a port and not wrapped round into some smaller
  // number.
  auto bad = parseReadyLine("TESSARD_READY port=99999999999 token=abc");
  EXPECT_FALSE(bad.handshake);
  EXPECT_EQ(bad.error, "invalid port in: TESSARD_READY port=99999999999 token=***");
}

// --- standard error ------------------------------------------------------------------------------

TEST(DaemonStderr, CopiedWithPrefixBeforeAndAfterTheReadyLine) {
  // Holds each kind of line end: "\r\n" closes one line without leaving an empty one behind, and a
  // lone "\r" closes a line as well. The byte \377 is not valid UTF-8 and comes out as U+FFFD.
  FakeEnv env(Vars{{"FAKE_STDERR_BEFORE", "before\\r\\ncr\\rbad \\377 byte\\n"},
               {"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"},
               {"FAKE_STDERR_AFTER", "after\\n"}});
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  ASSERT_TRUE(d.result->ok());
  // The start is settled by the ready line, and this text is written only after it, so it may not
  // have arrived yet.
  ASSERT_TRUE(test::waitUntil([&] { return d.log.contains("[tessardd] after"); }))
      << d.log.join('\n').toStdString();
  EXPECT_EQ(d.log, QStringList({"[tessardd] before", "[tessardd] cr",
                                QStringLiteral("[tessardd] bad \uFFFD byte"), "[tessardd] after"}));
}

TEST(DaemonStderr, AnUnfinishedLastLineIsCopiedWhenTheChildEnds) {
  // The text has no line end, so only the end of the child can complete it.
  FakeEnv env(Vars{{"FAKE_STDERR_BEFORE", "last words"}, {"FAKE_END", "exit 3"}});
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  EXPECT_EQ(d.result->errorText(), "Service error: daemon exited early (code 3)");
  // Compared without a further wait: the rest of the standard error has to be copied before the
  // early exit is reported.
  EXPECT_EQ(d.log, QStringList({"[tessardd] last words"}));
}

// The real standard error of the process, not the test's log: no token ever reaches it.
TEST(DaemonStderr, TheTokenNeverReachesTheAppsStandardError) {
  QTemporaryDir dir;
  const QString file = dir.filePath("stderr.txt");
  // Keeps the real standard error so that it can be put back after the block.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    // Three ready lines in turn: one without a port, one with a port out of range, and a good one.
    // Each token contains "secret", so a single search at the end covers all three.
    FakeEnv env(
        Vars{{"FAKE_STDERR_BEFORE", "starting\\n"},
             {"FAKE_STDOUT",
              "TESSARD_READY token=FIRSTsecret\\nTESSARD_READY port=70000 token=SECONDsecret\\n"
              "TESSARD_READY port=4321 token=THIRDsecret\\n"},
             {"FAKE_STDERR_AFTER", "serving\\n"},
             {"FAKE_END", "exit 0"}});
    DaemonProcess process;  // the default log: file descriptor 2
    std::optional<DaemonStartResult> result;
    process.start([&](const DaemonStartResult& r) { result = r; });
    // EXPECT and not ASSERT inside this block: an early return would leave the standard error of
    // the whole test program pointing at the file.
    EXPECT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result && result->ok());
    bool stopped = false;
    process.stop([&] { stopped = true; });
    EXPECT_TRUE(test::waitUntil([&] { return stopped; }));
    // The script's last line may reach the file after the stop has completed, so the file is read
    // again until it is there.
    EXPECT_TRUE(test::waitUntil([&] {
      QFile f(file);
      return f.open(QIODevice::ReadOnly) && f.readAll().contains("[tessardd] serving");
    }));
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const std::string written = f.readAll().toStdString();
  EXPECT_THAT(written, HasSubstr("[tessardd] starting\n"));
  EXPECT_THAT(written, HasSubstr("missing port in: TESSARD_READY token=***\n"));
  EXPECT_THAT(written, HasSubstr("invalid port in: TESSARD_READY port=70000 token=***\n"));
  EXPECT_THAT(written, Not(HasSubstr("secret")));
}

// --- failures ------------------------------------------------------------------------------------

TEST(DaemonStart, ExitBeforeTheReadyLine) {
  struct Case {
    const char* end;
    const char* text;
  };
  // An exit gives its own code, a signal its negative number. FAKE_STDOUT is not set, so no ready
  // line can come first.
  for (const Case& c : {Case{"exit 3", "Service error: daemon exited early (code 3)"},
                        Case{"signal 9", "Service error: daemon exited early (code -9)"}}) {
    FakeEnv env(Vars{{"FAKE_END", c.end}});
    Daemon d;
    ASSERT_TRUE(d.startAndWait()) << c.end;
    ASSERT_FALSE(d.result->ok());
    EXPECT_EQ(d.result->error().kind, DaemonError::Kind::state);
    EXPECT_EQ(d.result->errorText(), c.text);
  }
}

TEST(DaemonStart, ASlowReadyLineWithinTheLimit) {
  FakeEnv env(Vars{{"FAKE_DELAY", "0.5"}, {"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"}});
  Daemon d;
  // Far above the half second of delay, so a slow machine does not turn this into a time-out.
  d.process.setReadyLimit(std::chrono::seconds(20));
  ASSERT_TRUE(d.startAndWait());
  EXPECT_TRUE(d.result->ok());
}

TEST(DaemonStart, NeverReadyTimesOutAndLeavesTheChildRunning) {
  // The ready line comes 1.5 s after the start, well past the limit of 300 ms set below. "still
  // here" follows it, so once that text is in the log the late ready line has been written too.
  FakeEnv env(Vars{{"FAKE_DELAY", "1.5"},
               {"FAKE_STDOUT", "TESSARD_READY port=4321 token=late\\n"},
               {"FAKE_STDERR_AFTER", "still here\\n"}});
  Daemon d;
  d.process.setReadyLimit(std::chrono::milliseconds(300));
  ASSERT_TRUE(d.startAndWait());
  ASSERT_FALSE(d.result->ok());
  EXPECT_EQ(d.result->error().kind, DaemonError::Kind::timeout);
  EXPECT_EQ(d.result->errorText(), "Timed out: daemon did not become ready");
  // A time-out only settles the start. The child stays held until a later stop() or start() ends
  // it.
  EXPECT_TRUE(d.process.holdsChild());
  EXPECT_NE(d.process.processId(), 0);
  // Its log keeps coming; its late ready line settles nothing more.
  ASSERT_TRUE(test::waitUntil([&] { return d.log.contains("[tessardd] still here"); }));
  QCoreApplication::processEvents();
  // Still the one result from the time-out; the late ready line must not call back a second time.
  EXPECT_EQ(d.results, 1);
}

TEST(DaemonStart, AStartStopsTheChildStillHeldFirst) {
  QTemporaryDir dir;
  const QString pidFile = dir.filePath("pid");
  FakeEnv env(Vars{{"FAKE_PID_FILE", pidFile.toUtf8()}});
  Daemon d;
  d.process.setReadyLimit(std::chrono::milliseconds(300));
  ASSERT_TRUE(d.startAndWait());
  ASSERT_EQ(d.result->error().kind, DaemonError::Kind::timeout);
  // Taken before the next start, which replaces the child and with it the number returned here.
  const qint64 first = d.process.processId();
  ASSERT_NE(first, 0);

  ASSERT_TRUE(d.startAndWait());
  EXPECT_EQ(d.result->error().kind, DaemonError::Kind::timeout);
  const qint64 second = d.process.processId();
  EXPECT_NE(second, first);
  // Checked without waiting: the first child has to be gone by the time the second start is
  // settled, or two services would run side by side.
  EXPECT_TRUE(processGone(first));
  EXPECT_FALSE(processGone(second));
}

TEST(DaemonStart, TheReadyLimitIsTenSecondsUnlessSet) {
  FakeEnv env(Vars{});  // never writes a ready line
  // The empty optional leaves the limit alone, which must then be 10 s; the other value has to
  // replace it.
  for (std::optional<std::chrono::milliseconds> set :
       {std::optional<std::chrono::milliseconds>{},
        std::optional<std::chrono::milliseconds>{std::chrono::seconds(3)}}) {
    SCOPED_TRACE(set ? "set to 3 s" : "default");
    Daemon d;
    if (set) d.process.setReadyLimit(*set);
    std::vector<std::chrono::milliseconds> asked;
    std::function<void()> limitReached;
    // Takes the place of the real timer. It records the limit asked for and keeps the function, so
    // the test decides when the time is up and no 10 s have to pass.
    d.process.setReadyDelay([&](std::chrono::milliseconds limit, std::function<void()> f) {
      asked.push_back(limit);
      limitReached = std::move(f);
    });
    d.start();
    ASSERT_TRUE(test::waitUntil([&] { return d.process.processId() != 0; }));
    // One entry exactly: the limit is asked for once in each start.
    EXPECT_EQ(asked,
              std::vector<std::chrono::milliseconds>{set.value_or(std::chrono::seconds(10))});
    QCoreApplication::processEvents();
    EXPECT_FALSE(d.result.has_value()) << "settled before the limit";
    ASSERT_TRUE(limitReached);
    // Plays the part of the limit running out.
    limitReached();
    ASSERT_TRUE(test::waitUntil([&] { return d.result.has_value(); }));
    EXPECT_EQ(d.result->errorText(), "Timed out: daemon did not become ready");
    EXPECT_TRUE(d.process.holdsChild());
  }
}

// --- the end of a service that was up ------------------------------------------------------------

TEST(DaemonExit, AServiceThatEndsAfterItsReadyLineIsReportedWithItsCode) {
  struct Case {
    const char* end;  // FAKE_END; null: the test kills it
    int code;
  };
  // The last case has no FAKE_END, so the script stays up until the test kills it. Ends by signal
  // 15 and signal 9 are reported as -15 and -9.
  for (const Case& c :
       {Case{"exit 3", 3}, Case{"exit 0", 0}, Case{"signal 15", -15}, Case{nullptr, -9}}) {
    SCOPED_TRACE(c.end ? c.end : "killed");
    Vars vars{{"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"}};
    if (c.end) vars["FAKE_END"] = c.end;
    FakeEnv env(vars);
    Daemon d;
    // Set up before the start, because a script told to exit does so right after its ready line
    // and could be gone before a later spy existed.
    QSignalSpy exits(&d.process, &DaemonProcess::exitedAfterReady);
    ASSERT_TRUE(d.startAndWait());
    ASSERT_TRUE(d.result->ok()) << d.result->errorText().toStdString();
    if (!c.end) {
      // Process number 0 must never reach the kill below, since that would signal the test's own
      // process group.
      ASSERT_TRUE(test::waitUntil([&] { return d.process.processId() != 0; }));
      ::kill(static_cast<pid_t>(d.process.processId()), SIGKILL);
    }
    ASSERT_TRUE(test::waitUntil([&] { return exits.count() > 0; }));
    // takeFirst() removes the report, so the count of 0 further down means that no second one
    // came.
    EXPECT_EQ(exits.takeFirst().at(0).toInt(), c.code);
    QCoreApplication::processEvents();
    EXPECT_EQ(exits.count(), 0);
    EXPECT_EQ(d.results, 1) << "the start was settled once, by the ready line";
  }
}

// exitedAfterReady stands for a service that was up and ended by itself. Each case here breaks one
// part of that: never ready, ready too late, stopped by the app, or replaced by it.
TEST(DaemonExit, NoReportForAnEarlyExitATimeOutOrTheAppsOwnStop) {
  struct Case {
    const char* name;
    Vars vars;
    std::function<void(Daemon&)> act;  // ends the child
  };
  const Case cases[] = {
      {"exit before the ready line", Vars{{"FAKE_END", "exit 3"}}, [](Daemon&) {}},
      {"ready only after the limit",
       Vars{{"FAKE_DELAY", "0.8"},
            {"FAKE_STDOUT", "TESSARD_READY port=1 token=t\\n"},
            {"FAKE_END", "exit 0"}},
       [](Daemon&) {}},
      {"stopped", Vars{{"FAKE_STDOUT", "TESSARD_READY port=1 token=t\\n"}},
       [](Daemon& d) { ASSERT_TRUE(d.stopAndWait()); }},
      {"replaced by a new start", Vars{{"FAKE_STDOUT", "TESSARD_READY port=1 token=t\\n"}},
       [](Daemon& d) { ASSERT_TRUE(d.startAndWait()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env(c.vars);
    Daemon d;
    // Makes the second case time out, as its ready line comes only after 0.8 s.
    d.process.setReadyLimit(std::chrono::milliseconds(300));
    QSignalSpy exits(&d.process, &DaemonProcess::exitedAfterReady);
    ASSERT_TRUE(d.startAndWait());
    // Taken before act(), since a new start would put another child's number here. It is 0 when
    // the child has already ended, and then there is nothing to wait for.
    const qint64 pid = d.process.processId();
    c.act(d);
    // Ended and reaped (its end handled), and what that end posted has been delivered.
    if (pid != 0) {
      ASSERT_TRUE(test::waitUntil([&] { return processGone(pid); }));
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(exits.count(), 0);
  }
}

// --- stop ----------------------------------------------------------------------------------------

TEST(DaemonStop, TerminatesTheChild) {
  FakeEnv env(Vars{{"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"}});
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  ASSERT_TRUE(d.result->ok());
  const qint64 pid = d.process.processId();
  ASSERT_NE(pid, 0);
  // The callback comes once the child is no longer held, which is why holdsChild() can be checked
  // straight after it.
  ASSERT_TRUE(d.stopAndWait());
  EXPECT_FALSE(d.process.holdsChild());
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
  // Stopped and started again.
  ASSERT_TRUE(d.startAndWait());
  EXPECT_TRUE(d.result->ok());
}

TEST(DaemonStop, AChildIgnoringTheTerminateSignalIsKilledAfterTheGrace) {
  // With ignore-term the terminate signal has no effect, so the stop can complete only through the
  // kill that follows the grace.
  FakeEnv env(
      Vars{{"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"}, {"FAKE_END", "ignore-term"}});
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  ASSERT_TRUE(d.result->ok());
  const qint64 pid = d.process.processId();
  QElapsedTimer clock;
  // Started before stop(), so the time covers the whole grace. The check below asks for 2900 ms
  // and not 3000, which allows for a timer that fires slightly early.
  clock.start();
  bool stopped = false;
  d.process.stop([&] { stopped = true; });
  ASSERT_TRUE(test::waitUntil([&] { return stopped; }, 10000));
  // Not before the 3 s grace: it was the kill, not the terminate signal, that ended it.
  EXPECT_GE(clock.elapsed(), 2900);
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
}

TEST(DaemonStop, AStopWhenIdleCompletesAtOnce) {
  DaemonProcess process;
  bool stopped = false;
  process.stop([&] { stopped = true; });
  EXPECT_FALSE(stopped);  // never from inside stop()
  // A single round of the event loop is enough, since there is no child to wait for.
  QCoreApplication::processEvents();
  EXPECT_TRUE(stopped);
}

TEST(DaemonStop, AStopWhileWaitingEndsTheStartAsAnEarlyExit) {
  // With no settings the script never writes a ready line, so the start is still open when the
  // stop comes.
  FakeEnv env(Vars{});
  Daemon d;
  d.start();
  // The stop has to meet a running child; otherwise no terminate signal would be sent and there
  // would be no exit code to report.
  ASSERT_TRUE(test::waitUntil([&] { return d.process.processId() != 0; }));
  ASSERT_TRUE(d.stopAndWait());
  // The start's result is a separate callback from the stop's, so it gets a wait of its own.
  ASSERT_TRUE(test::waitUntil([&] { return d.result.has_value(); }));
  // -15 is the stop's own terminate signal. The waiting start gets an answer even though the app
  // ended the child itself.
  EXPECT_EQ(d.result->errorText(), "Service error: daemon exited early (code -15)");
}

// --- where the service is ------------------------------------------------------------------------

TEST(DaemonPath, ResolvesInOrderAndNeverFromTheWorkingDirectory) {
  QTemporaryDir appDir;
  QTemporaryDir emptyDir;
  // An empty file is enough here: the lookup asks only whether it is there, not whether it can be
  // run. emptyDir is left without one to reach the later steps.
  QFile beside(appDir.filePath("tessardd"));
  ASSERT_TRUE(beside.open(QIODevice::WriteOnly));
  beside.close();
  // Holds a ".." on purpose: the expected result is the tidied path /build/tree/daemon/tessardd.
  const QString dev = QStringLiteral("/build/tree/app/../daemon/tessardd");
  const QString cwd = QDir::currentPath();

  struct Case {
    const char* name;
    // No value means that the variable is unset; an empty text has to be treated in the same way.
    std::optional<QString> env;
    QString appDir;
    QString devPath;
    QString expected;
  };
  const Case cases[] = {
      {"variable wins", QString("/opt/x/tessardd"), appDir.path(), dev, "/opt/x/tessardd"},
      {"missing file named, no fallback", QString("/nonexistent/tessardd"), appDir.path(), dev,
       "/nonexistent/tessardd"},
      {"relative made absolute", QString("bin/tessardd"), appDir.path(), dev,
       cwd + "/bin/tessardd"},
      {"empty variable is unset", QString(""), appDir.path(), dev, appDir.filePath("tessardd")},
      {"beside the executable before the fallback", std::nullopt, appDir.path(), dev,
       appDir.filePath("tessardd")},
      {"fallback, normalised", std::nullopt, emptyDir.path(), dev, "/build/tree/daemon/tessardd"},
      {"no fallback: the place beside is named", std::nullopt, emptyDir.path(), "",
       emptyDir.filePath("tessardd")},
      {"relative folders are not used", std::nullopt, "relative/dir", "relative/daemon/tessardd",
       ""},
  };
  // A path from the variable is final, even if no file is there. After it come the file beside the
  // executable and then the fallback. If neither can be used, the place beside the executable is
  // returned so that the error can name it. Relative folders give an empty path, because they
  // would make the result depend on the working directory.
  for (const Case& c : cases) {
    EXPECT_EQ(resolveDaemonPath(c.env, c.appDir, c.devPath), c.expected) << c.name;
  }
}

TEST(DaemonPath, AMissingFileIsNamedAndNothingStarts) {
  FakeEnv env(Vars{}, "/nonexistent/tessardd");
  Daemon d;
  // The failure arrives through the same callback as any other result, though no process was ever
  // started.
  ASSERT_TRUE(d.startAndWait());
  ASSERT_FALSE(d.result->ok());
  EXPECT_EQ(d.result->errorText(), "Service error: tessardd not found at /nonexistent/tessardd");
  EXPECT_FALSE(d.process.holdsChild());
}

TEST(DaemonPath, ARelativeVariableStartsTheFileBelowTheWorkingDirectory) {
  const QString cwd = QDir::currentPath();
  // Makes "data/fake_tessardd.sh" name the script. The working directory is shared by the whole
  // process, so the old one is put back below.
  ASSERT_TRUE(QDir::setCurrent(QStringLiteral(TESSARD_SOURCE_DIR "/app/tests")));
  FakeEnv env(Vars{{"FAKE_STDOUT", "TESSARD_READY port=4321 token=abc\\n"}},
              "data/fake_tessardd.sh");
  Daemon d;
  // The relative name is already turned into an absolute path here.
  EXPECT_EQ(d.process.daemonPath(), kFake);
  d.start();
  // Put back right after start() and before the result is in, so the start must not depend on the
  // working directory from here on.
  QDir::setCurrent(cwd);
  ASSERT_TRUE(test::waitUntil([&] { return d.result.has_value(); }));
  EXPECT_TRUE(d.result->ok()) << d.result->errorText().toStdString();
}

TEST(DaemonPath, AFileTheSystemWillNotStart) {
  QTemporaryDir dir;
  QFile plain(dir.filePath("tessardd"));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  // The file exists, so the lookup succeeds, but it has no execute permission and the system
  // refuses to run it.
  plain.write("not a program\n");
  plain.close();
  FakeEnv env(Vars{}, plain.fileName());
  Daemon d;
  ASSERT_TRUE(d.startAndWait());
  ASSERT_FALSE(d.result->ok());
  // A refusal by the system has its own kind and prefix, which sets it apart from a file that was
  // not found.
  EXPECT_EQ(d.result->error().kind, DaemonError::Kind::start);
  EXPECT_THAT(d.result->errorText().toStdString(), HasSubstr("Start error: "));
  EXPECT_FALSE(d.process.holdsChild());
}

}  // namespace
}  // namespace tessard::app
