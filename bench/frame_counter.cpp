// Reads the frame counter that the playback benchmark's clips carry (a row of 16 black or white
// blocks) off the X screen every 5 ms and prints "EPOCH_MS VALUE" each time the value changes.
// Not a test: the playback benchmark (native_playback.sh) runs it beside the program's window.
//
//   vistrel-bench-frame-counter --x X --y Y --step PIXELS --seconds N
//
// X, Y: screen position of the first block's left edge on the sampled row; PIXELS: block width on
// screen. Bounded: ends after N seconds. Needs DISPLAY.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int BITS = 16;

struct Options {
    int x = 0, y = 0;
    double step = 0;
    double seconds = 0;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::atof(argv[i + 1]);
        if (name == "--x") options.x = static_cast<int>(value);
        else if (name == "--y") options.y = static_cast<int>(value);
        else if (name == "--step") options.step = value;
        else if (name == "--seconds") options.seconds = value;
    }
    return options;
}

double epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Brightness of a 24-bit pixel, 0..255.
int brightness(unsigned long pixel) {
    return static_cast<int>((((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    if (options.step <= 0 || options.seconds <= 0) {
        std::fprintf(stderr, "usage: vistrel-bench-frame-counter --x X --y Y --step PIXELS --seconds N\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "frame counter: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const int width = static_cast<int>(std::ceil(options.step * BITS));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    long last = -1;
    while (std::chrono::steady_clock::now() < end) {
        XImage* row = XGetImage(display, root, options.x, options.y, width, 1, AllPlanes, ZPixmap);
        const double at = epoch_ms();
        if (row != nullptr) {
            long value = 0;
            for (int bit = 0; bit < BITS; ++bit) {
                const int x = static_cast<int>((bit + 0.5) * options.step);
                if (brightness(XGetPixel(row, x, 0)) > 128) value |= 1L << bit;
            }
            XDestroyImage(row);
            if (value != last) {
                std::printf("%.3f %ld\n", at, value);
                std::fflush(stdout);
                last = value;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(display);
    return 0;
}
