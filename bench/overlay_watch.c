/* Times how long a screenshot tool takes from its trigger (a key chord sent
 * through XTest, or a command started here) until its full-screen overlay is
 * painted on the X server, by reading regions of the root window.
 *
 *   overlay_watch marker X Y
 *       Leaves a 48 x 48 window at X,Y on the desktop (it outlives this process)
 *       and prints its id. Its colour alternates from run to run, so an overlay
 *       still showing an older picture of the desktop is never taken for the
 *       new one.
 *   overlay_watch calibrate STATE MARKER TRIGGER REGION... [--same-picture|--all-changed]
 *       Opens the overlay once per marker colour, waits until the screen stops
 *       changing and stores how each region looks before and after in STATE.
 *       With --same-picture every region not marked "m" must look in the
 *       overlay exactly as on the desktop (a tool that shows the desktop pixel
 *       for pixel). With --all-changed every such region must look different
 *       (a tool that dims the desktop; a dialog in place of the overlay fails it).
 *   overlay_watch clock X Y
 *       Leaves a 48 x 48 window at X,Y (it outlives this process) and prints its id.
 *       While measuring it is repainted with a new colour at every look at the
 *       screen, so the screen shows a clock reading.
 *   overlay_watch measure STATE MARKER TRIGGER RUN [--clock CLOCK] [--trace]
 *       Sets the marker colour of RUN (1, 2, ...: runs must alternate), fires the trigger and prints three
 *       times in milliseconds: until the overlay shows the desktop picture, until the first region
 *       changed at all, and until every region shows its calibrated overlay state; then
 *       closes the overlay with Escape and waits until the desktop is back.
 *       Without --clock the first and the last are the same. With it, a tool that shows the desktop
 *       pixel for pixel is seen to show its picture when every desktop region looks as on the desktop
 *       and the clock reads earlier than a reading the screen already showed: the screen went back in
 *       time to the grabbed picture. (A window that is up but has not drawn yet leaves the last reading
 *       standing, so it is not taken for the picture.)
 *       --trace writes every change of the screen to standard error.
 *
 * TRIGGER is key:CHORD (key:ctrl+shift+4) or cmd:COMMAND (cmd:flameshot gui, run by /bin/sh).
 * REGION is X,Y,W,H; a trailing ",m" marks a region where the overlay draws its own
 * things (a help line) rather than the desktop picture.
 *
 * Built by bench/CMakeLists.txt (target overlay_watch).
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { max_regions = 64, marker_side = 48 };

/* Two colours that a generated desktop does not show by chance. */
static const unsigned long marker_colours[2] = {0xd0208f, 0x1fd0a1};

typedef struct {
    int x, y, w, h;
    int own_drawing; /* the overlay's own drawing, not the desktop picture */
    uint64_t before[2], after[2];
} Probe;

typedef struct {
    Display* dpy;
    Window root;
    Probe regions[max_regions];
    int count;
} Watch;

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void sleep_ms(double ms) {
    struct timespec ts = {(time_t)(ms / 1e3), (long)((ms - (time_t)(ms / 1e3) * 1e3) * 1e6)};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

static void die(const char* message) {
    fprintf(stderr, "overlay_watch: %s\n", message);
    exit(1);
}

/* FNV-1a over the 24 colour bits of each pixel. */
static uint64_t region_hash(Watch* w, const Probe* r) {
    XImage* image = XGetImage(w->dpy, w->root, r->x, r->y, (unsigned)r->w, (unsigned)r->h, AllPlanes, ZPixmap);
    if (!image) die("XGetImage failed");
    uint64_t hash = 1469598103934665603ULL;
    for (int y = 0; y < r->h; ++y) {
        const char* row = image->data + (size_t)y * (size_t)image->bytes_per_line;
        for (int x = 0; x < r->w; ++x) {
            unsigned long pixel;
            if (image->bits_per_pixel == 32) {
                uint32_t v;
                memcpy(&v, row + (size_t)x * 4, 4);
                pixel = v;
            } else {
                pixel = XGetPixel(image, x, y);
            }
            pixel &= 0xffffff;
            for (int b = 0; b < 3; ++b) {
                hash ^= (pixel >> (8 * b)) & 0xff;
                hash *= 1099511628211ULL;
            }
        }
    }
    XDestroyImage(image);
    return hash;
}

static void read_all(Watch* w, uint64_t* out) {
    for (int i = 0; i < w->count; ++i) out[i] = region_hash(w, &w->regions[i]);
}

static int all_equal(const Watch* w, const uint64_t* seen, int phase, int colour) {
    for (int i = 0; i < w->count; ++i) {
        const Probe* r = &w->regions[i];
        if (seen[i] != (phase ? r->after[colour] : r->before[colour])) return 0;
    }
    return 1;
}

static void set_marker(Watch* w, Window marker, int colour) {
    XSetWindowBackground(w->dpy, marker, marker_colours[colour]);
    XClearWindow(w->dpy, marker);
    XSync(w->dpy, False);
}

static KeySym chord_keysym(const char* name) {
    static const struct {
        const char* name;
        KeySym sym;
    } aliases[] = {{"ctrl", XK_Control_L}, {"shift", XK_Shift_L}, {"alt", XK_Alt_L}, {"super", XK_Super_L}};
    for (size_t i = 0; i < sizeof aliases / sizeof aliases[0]; ++i)
        if (strcasecmp(name, aliases[i].name) == 0) return aliases[i].sym;
    return XStringToKeysym(name);
}

/* Presses the keys of CHORD in order and releases them in reverse. */
static void send_chord(Watch* w, const char* chord) {
    KeyCode codes[8];
    int n = 0;
    char copy[128];
    snprintf(copy, sizeof copy, "%s", chord);
    for (char* part = strtok(copy, "+"); part && n < 8; part = strtok(NULL, "+")) {
        KeySym sym = chord_keysym(part);
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(w->dpy, sym);
        if (!code) die("a key of the chord has no key code");
        codes[n++] = code;
    }
    for (int i = 0; i < n; ++i) XTestFakeKeyEvent(w->dpy, codes[i], True, CurrentTime);
    for (int i = n - 1; i >= 0; --i) XTestFakeKeyEvent(w->dpy, codes[i], False, CurrentTime);
    XFlush(w->dpy);
}

static pid_t fire(Watch* w, const char* trigger) {
    if (strncmp(trigger, "key:", 4) == 0) {
        send_chord(w, trigger + 4);
        return 0;
    }
    if (strncmp(trigger, "cmd:", 4) == 0) {
        char* argv[] = {"sh", "-c", (char*)(trigger + 4), NULL};
        pid_t pid;
        if (posix_spawn(&pid, "/bin/sh", NULL, NULL, argv, environ) != 0) die("cannot start the command");
        return pid;
    }
    die("TRIGGER must start with key: or cmd:");
    return 0;
}

/* A command the trigger started is reaped here; one still running after the
 * overlay has gone is ended, so runs do not pile up. */
static void reap(pid_t pid) {
    if (pid <= 0) return;
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, NULL, WNOHANG) == pid) return;
        sleep_ms(10);
    }
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
}

/* Escape until every region shows the desktop again. */
static int close_overlay(Watch* w, int colour) {
    uint64_t seen[max_regions];
    for (int attempt = 0; attempt < 20; ++attempt) {
        send_chord(w, "Escape");
        double until = now_ms() + 500;
        while (now_ms() < until) {
            read_all(w, seen);
            if (all_equal(w, seen, 0, colour)) return 1;
            sleep_ms(5);
        }
    }
    return 0;
}

static int desktop_regions_unchanged(const Watch* w, const uint64_t* seen, int colour) {
    for (int i = 0; i < w->count; ++i)
        if (!w->regions[i].own_drawing && seen[i] != w->regions[i].before[colour]) return 0;
    return 1;
}

/* Waits until the regions have not changed for quiet_ms and differ from the
 * desktop somewhere (and, for a tool that must show the desktop pixel for
 * pixel, only where it draws its own things); gives up after limit_ms. */
static int wait_settled(Watch* w, int colour, int same_picture, uint64_t* out, double quiet_ms,
                        double limit_ms) {
    uint64_t last[max_regions];
    read_all(w, last);
    double start = now_ms(), since = start;
    while (now_ms() - start < limit_ms) {
        sleep_ms(20);
        read_all(w, out);
        if (memcmp(out, last, sizeof(uint64_t) * (size_t)w->count) != 0) {
            memcpy(last, out, sizeof(uint64_t) * (size_t)w->count);
            since = now_ms();
        } else if (now_ms() - since >= quiet_ms && !all_equal(w, out, 0, colour) &&
                   (!same_picture || desktop_regions_unchanged(w, out, colour))) {
            return 1;
        }
    }
    return 0;
}

static Window parse_window(const char* text) { return (Window)strtoul(text, NULL, 0); }

static void open_watch(Watch* w) {
    w->dpy = XOpenDisplay(NULL);
    if (!w->dpy) die("cannot open the display");
    w->root = DefaultRootWindow(w->dpy);
    int event, error, major, minor;
    if (!XTestQueryExtension(w->dpy, &event, &error, &major, &minor)) die("the X server lacks XTEST");
}

static int cmd_marker(int argc, char** argv) {
    if (argc != 4) die("usage: marker X Y");
    Watch w;
    open_watch(&w);
    XSetWindowAttributes attrs;
    attrs.override_redirect = True;
    attrs.background_pixel = marker_colours[0];
    Window marker = XCreateWindow(w.dpy, w.root, atoi(argv[2]), atoi(argv[3]), marker_side, marker_side, 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attrs);
    XStoreName(w.dpy, marker, "overlay-watch marker");
    XMapWindow(w.dpy, marker);
    XSetCloseDownMode(w.dpy, RetainPermanent);
    XSync(w.dpy, False);
    printf("0x%lx\n", (unsigned long)marker);
    XCloseDisplay(w.dpy);
    return 0;
}

static int cmd_clock(int argc, char** argv) { return cmd_marker(argc, argv); }

/* Readings are 0x5a0000 + n: a colour the generated desktop does not show. */
static void set_clock(Watch* w, Window clock, unsigned n) {
    XSetWindowBackground(w->dpy, clock, 0x5a0000UL | (n & 0xffffU));
    XClearWindow(w->dpy, clock);
    XSync(w->dpy, False);
}

/* The reading the screen shows at the clock's centre, or -1 when it shows no reading. */
static long read_clock(Watch* w, int x, int y) {
    XImage* image = XGetImage(w->dpy, w->root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) die("XGetImage failed");
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return (pixel >> 16) == 0x5a ? (long)(pixel & 0xffff) : -1;
}

static int cmd_calibrate(int argc, char** argv) {
    if (argc < 6) die("usage: calibrate STATE MARKER TRIGGER REGION... [--same-picture|--all-changed]");
    Watch w = {0};
    open_watch(&w);
    Window marker = parse_window(argv[3]);
    const char* trigger = argv[4];
    int same_picture = 0, all_changed = 0;
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--same-picture") == 0) {
            same_picture = 1;
            continue;
        }
        if (strcmp(argv[i], "--all-changed") == 0) {
            all_changed = 1;
            continue;
        }
        if (w.count == max_regions) die("too many regions");
        Probe* r = &w.regions[w.count++];
        char flag = 0;
        if (sscanf(argv[i], "%d,%d,%d,%d,%c", &r->x, &r->y, &r->w, &r->h, &flag) < 4 || r->w <= 0 || r->h <= 0)
            die("REGION must be X,Y,W,H[,m]");
        r->own_drawing = flag == 'm';
    }
    /* The marker is a region too: it tells this run's picture from the last one. */
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(w.dpy, marker, &attrs)) die("the marker window is gone");
    Probe* m = &w.regions[w.count++];
    *m = (Probe){attrs.x + 8, attrs.y + 8, marker_side - 16, marker_side - 16, 0, {0}, {0}};

    uint64_t seen[max_regions];
    /* Colour 0 goes last, so that run 1 (colour 1) cannot be met by this picture. */
    for (int colour = 1; colour >= 0; --colour) {
        set_marker(&w, marker, colour);
        sleep_ms(50);
        read_all(&w, seen);
        for (int i = 0; i < w.count; ++i) w.regions[i].before[colour] = seen[i];
        pid_t child = fire(&w, trigger);
        if (!wait_settled(&w, colour, same_picture, seen, 1500, 30000)) die("the overlay did not appear and settle within 30 s");
        for (int i = 0; i < w.count; ++i) w.regions[i].after[colour] = seen[i];
        if (!close_overlay(&w, colour)) die("Escape did not bring the desktop back");
        reap(child);
        sleep_ms(1000);
    }
    int desktop_like = 0, desktop_changed = 0, desktop_regions = 0;
    for (int i = 0; i < w.count; ++i) {
        const Probe* r = &w.regions[i];
        if (r->own_drawing) {
            if (r->after[0] == r->before[0]) die("a region marked m looks the same with and without the overlay");
            continue;
        }
        ++desktop_regions;
        desktop_like += r->after[0] == r->before[0] && r->after[1] == r->before[1];
        desktop_changed += r->after[0] != r->before[0] && r->after[1] != r->before[1];
    }
    if (m->after[0] == m->after[1]) die("the overlay does not show the marker's current colour");
    printf("desktop regions the overlay shows unchanged: %d, changed: %d, of %d\n", desktop_like, desktop_changed,
           desktop_regions);
    if (same_picture && desktop_like != desktop_regions) die("the overlay does not show the desktop pixel for pixel");
    if (all_changed && desktop_changed != desktop_regions) die("the overlay leaves part of the desktop as it was");

    FILE* f = fopen(argv[2], "w");
    if (!f) die("cannot write STATE");
    for (int i = 0; i < w.count; ++i) {
        const Probe* r = &w.regions[i];
        fprintf(f, "%d %d %d %d %d %llx %llx %llx %llx\n", r->x, r->y, r->w, r->h, r->own_drawing,
                (unsigned long long)r->before[0], (unsigned long long)r->after[0],
                (unsigned long long)r->before[1], (unsigned long long)r->after[1]);
    }
    fclose(f);
    XCloseDisplay(w.dpy);
    return 0;
}

static int cmd_measure(int argc, char** argv) {
    if (argc < 6) die("usage: measure STATE MARKER TRIGGER RUN [--clock CLOCK] [--trace]");
    int trace = 0;
    Window clock = 0;
    for (int i = 6; i < argc; ++i) {
        if (strcmp(argv[i], "--trace") == 0) {
            trace = 1;
        } else if (strcmp(argv[i], "--clock") == 0 && i + 1 < argc) {
            clock = parse_window(argv[++i]);
        } else {
            die("usage: measure STATE MARKER TRIGGER RUN [--clock CLOCK] [--trace]");
        }
    }
    Watch w = {0};
    open_watch(&w);
    FILE* f = fopen(argv[2], "r");
    if (!f) die("cannot read STATE");
    Probe r;
    unsigned long long b0, a0, b1, a1;
    while (w.count < max_regions && fscanf(f, "%d %d %d %d %d %llx %llx %llx %llx", &r.x, &r.y, &r.w, &r.h,
                                           &r.own_drawing, &b0, &a0, &b1, &a1) == 9) {
        r.before[0] = b0;
        r.after[0] = a0;
        r.before[1] = b1;
        r.after[1] = a1;
        w.regions[w.count++] = r;
    }
    fclose(f);
    if (w.count == 0) die("STATE holds no regions");
    Window marker = parse_window(argv[3]);
    const int colour = atoi(argv[5]) % 2;

    uint64_t seen[max_regions];
    set_marker(&w, marker, colour);
    for (double until = now_ms() + 5000;;) {
        read_all(&w, seen);
        if (all_equal(&w, seen, 0, colour)) break;
        if (now_ms() > until) die("the desktop does not look as it did at calibration");
        sleep_ms(10);
    }
    const double t0 = now_ms();
    if (trace) {
        /* The wall clock too, to line the trace up with other logs. */
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        fprintf(stderr, "trigger at %.3f ms since the epoch\n", wall.tv_sec * 1e3 + wall.tv_nsec / 1e6);
    }
    int clock_x = 0, clock_y = 0;
    unsigned tick = 0;
    long latest_reading = -1;
    if (clock) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(w.dpy, clock, &attrs)) die("the clock window is gone");
        clock_x = attrs.x + attrs.width / 2;
        clock_y = attrs.y + attrs.height / 2;
        set_clock(&w, clock, tick);
    }
    pid_t child = fire(&w, argv[4]);
    double elapsed = -1, first_change = -1, picture = clock ? -1 : 0;
    uint64_t last[max_regions];
    memcpy(last, seen, sizeof last);
    while (now_ms() - t0 < 30000) {
        long reading = -1;
        if (clock) {
            reading = read_clock(&w, clock_x, clock_y);
            set_clock(&w, clock, ++tick);
        }
        read_all(&w, seen);
        const double t = now_ms() - t0;
        if (first_change < 0 && !all_equal(&w, seen, 0, colour)) first_change = t;
        if (picture < 0 && reading >= 0 && reading < latest_reading && desktop_regions_unchanged(&w, seen, colour)) {
            picture = t;
            if (trace) fprintf(stderr, "%8.1f ms  picture: the clock went back from %ld to %ld\n", t,
                               latest_reading, reading);
        }
        if (reading > latest_reading) latest_reading = reading;
        if (trace && memcmp(seen, last, sizeof(uint64_t) * (size_t)w.count) != 0) {
            /* One letter per region: d as on the desktop, o as in the settled overlay, x neither. */
            fprintf(stderr, "%8.1f ms  ", t);
            for (int i = 0; i < w.count; ++i) {
                const Probe* r = &w.regions[i];
                fputc(seen[i] == r->after[colour] ? 'o' : seen[i] == r->before[colour] ? 'd' : 'x', stderr);
            }
            fputc('\n', stderr);
            memcpy(last, seen, sizeof last);
        }
        if (all_equal(&w, seen, 1, colour)) {
            if (elapsed < 0) elapsed = t;
            if (picture >= 0) break;  /* else settled before the picture's moment was seen: look on */
        }
        sleep_ms(1);
    }
    if (elapsed < 0) {
        fprintf(stderr, "overlay_watch: the overlay was not painted within 30 s\n");
        close_overlay(&w, colour);
        reap(child);
        return 1;
    }
    if (picture < 0) {
        fprintf(stderr, "overlay_watch: the clock never went back: no frozen picture was seen\n");
        close_overlay(&w, colour);
        reap(child);
        return 1;
    }
    printf("%.1f %.1f %.1f\n", clock ? picture : elapsed, first_change, elapsed);
    fflush(stdout);
    if (!close_overlay(&w, colour)) die("Escape did not bring the desktop back");
    reap(child);
    XCloseDisplay(w.dpy);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "marker") == 0) return cmd_marker(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "clock") == 0) return cmd_clock(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "calibrate") == 0) return cmd_calibrate(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "measure") == 0) return cmd_measure(argc, argv);
    fprintf(stderr, "usage: overlay_watch marker|clock|calibrate|measure ... (see the head of overlay_watch.c)\n");
    return 2;
}
