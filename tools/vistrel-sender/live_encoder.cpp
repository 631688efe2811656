/*
 * Runs ffmpeg as a child process and hands out what it writes to its standard output. The
 * constructor makes a pipe and spawns the child with the pipe's write end as its output; read()
 * takes bytes from the other end, and the destructor closes that end and reaps the child. On
 * Windows the constructor throws instead.
 */
#include "live_encoder.hpp"

#include <stdexcept>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace vistrel::sender {

// The key frame interval is twice the frame rate, so 30 fps gives one every 60 frames, or two
// seconds.
std::vector<std::string> LiveEncoder::arguments(int width, int height, int fps, std::int64_t bitrate) {
    const std::string rate = std::to_string(bitrate);
    return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
            // -re: the pattern comes at its frame rate, so the encoder paces the stream.
            "-re", "-f", "lavfi",
            "-i", "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":rate=" + std::to_string(fps),
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
            "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-g", std::to_string(fps * 2),
            "-bsf:v", "h264_mp4toannexb", "-f", "h264", "pipe:1"};
}

#ifdef _WIN32

LiveEncoder::LiveEncoder(int, int, int, std::int64_t bitrate) : _bitrate(bitrate) {
    throw std::runtime_error("--live is not available on Windows yet; use --file");
}
LiveEncoder::~LiveEncoder() = default;
std::size_t LiveEncoder::read(std::span<std::uint8_t>) { return 0; }

#else

LiveEncoder::LiveEncoder(int width, int height, int fps, std::int64_t bitrate) : _bitrate(bitrate) {
    int pipe_ends[2];
    // Close-on-exec keeps both ends out of the child; the duplicate made for its descriptor 1 does
    // not inherit the flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);

    std::vector<std::string> args = arguments(width, height, fps, bitrate);
    std::vector<char*> argv;
    // argv only points into args, which must stay alive and unchanged until the spawn returns.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int error = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // As long as the parent held the write end open, read() would never see the end of the stream.
    close(pipe_ends[1]);
    if (error != 0) {
        close(pipe_ends[0]);
        throw std::runtime_error(std::string("cannot start ffmpeg: ") + std::strerror(error));
    }
    _pid = pid;
    _output = pipe_ends[0];
}

LiveEncoder::~LiveEncoder() {
    if (_output >= 0) close(_output);
    if (_pid > 0) {
        kill(static_cast<pid_t>(_pid), SIGTERM);
        int status = 0;
        // Waiting reaps the child so no zombie remains; an interrupting signal only repeats the
        // wait.
        while (waitpid(static_cast<pid_t>(_pid), &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::size_t LiveEncoder::read(std::span<std::uint8_t> buffer) {
    while (true) {
        const ssize_t got = ::read(_output, buffer.data(), buffer.size());
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) throw std::runtime_error(std::string("encoder pipe: ") + std::strerror(errno));
    }
}

#endif

}  // namespace vistrel::sender
