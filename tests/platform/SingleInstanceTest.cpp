/*
 * Plays the copies of a program that meet in one temporary folder and checks who gets the lock,
 * which messages arrive and what stays on disk. Where another process forwards to this one, the
 * test forks a ChildProcess first, then locks and listens in the parent, and only then calls Go().
 * The child's verdict returns as its exit status through Wait(), while forwarded text reaches the
 * parent's MessageInbox.
 */
#include "platform/SingleInstance.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tonewell::platform {
namespace {
namespace TONEWELL_UNITY_ID {

using namespace std::chrono_literals;

using TempFolder = tonewell::test::TempFolder;

// A child process, forked before the parent starts any thread, that runs body once the
// parent says go. Its exit status is body's result.
class ChildProcess {
public:
    template <typename Body>
    explicit ChildProcess(Body body)
    {
        if (pipe(goPipe_) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            // With its own copy of the write end open, the child would never see the pipe end.
            // Closed, a parent that dies before Go() makes read return 0, and the child exits with
            // 90, a status no body here returns.
            close(goPipe_[1]);
            char go = 0;
            if (read(goPipe_[0], &go, 1) != 1)
                _exit(90);
            // _exit ends the child on the spot, so it never runs on into the parent's test with
            // its forked copies of the test's objects.
            _exit(body());
        }
        close(goPipe_[0]);
    }
    // A failed ASSERT can leave the test while the child still blocks on the pipe, so it is killed
    // and reaped here. After Wait() the pid may belong to another process, hence waited_.
    ~ChildProcess()
    {
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Go()
    {
        const char go = 1;
        ASSERT_EQ(write(goPipe_[1], &go, 1), 1);
        close(goPipe_[1]);
    }
    // Gives -1 when a signal ended the child, a value no exit status can have. Call it once, as it
    // reaps the child.
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    int goPipe_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool waited_ = false;
};

class MessageInbox {
public:
    SingleInstance::MessageHandler Handler()
    {
        return [this](std::string message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            ready_.notify_all();
        };
    }
    // Returns whatever has arrived once there are count messages or 5 s have passed, so a lost
    // message shows as a short list instead of a hang. A count of 0 is met at once.
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::string> messages_;
};

// The socket file is this name plus ".sock", which several tests spell out. Change both together:
// the check that the socket is gone would also pass on a misspelt path.
constexpr const char* kName = "QuillvaneGuitarStandaloneApp";

TEST(SingleInstance, SecondCopyIsRefusedTheLockAndForwardsItsCommandLine)
{
    TempFolder folder;
    ChildProcess second([&] {
        SingleInstance instance(folder.path(), kName);
        // The parent holds the lock by the time Go() lets this run, so exit status 1 means the
        // lock was given twice, and 2 that forwarding failed.
        if (instance.TryAcquire())
            return 1;
        return instance.Forward("quillvane://open?itemId=abc --kiosk", 2000ms) ? 0 : 2;
    });

    SingleInstance first(folder.path(), kName);
    ASSERT_TRUE(first.TryAcquire()) << first.LastError();
    MessageInbox inbox;
    ASSERT_TRUE(first.StartListening(inbox.Handler())) << first.LastError();
    second.Go();

    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"quillvane://open?itemId=abc --kiosk"});
}

TEST(SingleInstance, LockAndSocketFilesAreOwnerOnly)
{
    TempFolder folder;
    SingleInstance first(folder.path(), kName);
    ASSERT_TRUE(first.TryAcquire());
    ASSERT_TRUE(first.StartListening({}));
    for (const auto& path : {first.LockPath(), first.SocketPath()}) {
        struct stat info{};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        EXPECT_EQ(info.st_uid, getuid());
    }
    struct stat socketInfo{};
    lstat(first.SocketPath().c_str(), &socketInfo);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
}

TEST(SingleInstance, CrashedHolderLeavesAStaleSocketThatTheNextCopyReplaces)
{
    TempFolder folder;
    ChildProcess crashed([&] {
        SingleInstance instance(folder.path(), kName);
        if (!instance.TryAcquire() || !instance.StartListening({}))
            return 1;
        _exit(0); // no destructor: lock dies with the process, the socket file stays
    });
    crashed.Go();
    ASSERT_EQ(crashed.Wait(), 0);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder.path() / "QuillvaneGuitarStandaloneApp.sock")));

    // Forked before this process starts its listener thread.
    ChildProcess second([&] {
        SingleInstance instance(folder.path(), kName);
        return !instance.TryAcquire() && instance.Forward("after crash", 2000ms) ? 0 : 2;
    });
    SingleInstance next(folder.path(), kName);
    ASSERT_TRUE(next.TryAcquire()) << next.LastError();
    MessageInbox inbox;
    ASSERT_TRUE(next.StartListening(inbox.Handler())) << next.LastError();
    second.Go();
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(inbox.WaitFor(1), std::vector<std::string>{"after crash"});
}

TEST(SingleInstance, ForwardFailsWhenTheHolderDoesNotListen)
{
    TempFolder folder;
    SingleInstance holder(folder.path(), kName);
    ASSERT_TRUE(holder.TryAcquire());

    SingleInstance second(folder.path(), kName);
    EXPECT_FALSE(second.TryAcquire());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.Forward("hello", 500ms));
    // The call was given 500 ms; 2 s leaves room for a slow machine yet catches a Forward that
    // overruns its timeout by far.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_FALSE(second.LastError().empty());
}

TEST(SingleInstance, RemovesItsSocketAndReleasesTheLockOnDestruction)
{
    TempFolder folder;
    {
        SingleInstance first(folder.path(), kName);
        ASSERT_TRUE(first.TryAcquire());
        ASSERT_TRUE(first.StartListening({}));
    }
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "QuillvaneGuitarStandaloneApp.sock"));
    SingleInstance again(folder.path(), kName);
    EXPECT_TRUE(again.TryAcquire());
}

TEST(SingleInstance, RefusesToReplaceAnythingButItsOwnSocket)
{
    TempFolder folder;
    const auto impostor = folder.path() / "QuillvaneGuitarStandaloneApp.sock";
    std::filesystem::create_directory(impostor);
    SingleInstance first(folder.path(), kName);
    ASSERT_TRUE(first.TryAcquire());
    EXPECT_FALSE(first.StartListening({}));
    EXPECT_TRUE(std::filesystem::is_directory(impostor));
}

TEST(SingleInstance, OversizedMessageIsNotSent)
{
    TempFolder folder;
    SingleInstance second(folder.path(), kName);
    EXPECT_FALSE(second.Forward(std::string(SingleInstance::kMaxMessageBytes + 1, 'x'), 200ms));
}

TEST(SingleInstance, AnotherUserCannotForward)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    TempFolder folder;
    ChildProcess stranger([&] {
        // The group goes first, because a process that has given up root may no longer change it.
        // Status 3 marks a failed switch, so the 2 expected below can only come from Forward.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 3;
        SingleInstance instance(folder.path(), kName);
        return instance.Forward("injected", 1000ms) ? 0 : 2;
    });
    // Lets other users reach into the folder, so that its own mode is not what stops the stranger.
    chmod(folder.path().c_str(), 0755);
    SingleInstance first(folder.path(), kName);
    ASSERT_TRUE(first.TryAcquire());
    MessageInbox inbox;
    ASSERT_TRUE(first.StartListening(inbox.Handler()));
    stranger.Go();
    EXPECT_EQ(stranger.Wait(), 2);
    EXPECT_TRUE(inbox.WaitFor(0).empty());
}

TEST(SingleInstance, DefaultFolderPrefersAPrivateRuntimeFolder)
{
    TempFolder runtime;
    chmod(runtime.path().c_str(), 0700);
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer getenv gave. After that, previous serves
    // only as a flag, so that a variable that was unset is unset again and not left empty.
    const std::string saved = previous ? previous : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    EXPECT_EQ(SingleInstance::DefaultFolder(), runtime.path());
    chmod(runtime.path().c_str(), 0777); // open to others: not trusted
    EXPECT_NE(SingleInstance::DefaultFolder(), runtime.path());
    if (previous)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::platform
