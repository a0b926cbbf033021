// A pointer for a headless compositor, which has none: a virtual pointer
// device that lives as long as this process, moved and pressed by lines on
// standard input ("move X Y" in layout pixels of a WIDTHxHEIGHT layout,
// "press", "release"), each answered with "ok" once the compositor has it.
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

#include "virtual-pointer-client.h"

// Both pointers start as NULL and are filled in by global() while main waits in its first
// roundtrip. A manager that is still NULL after that means the compositor did not announce one.
static struct wl_seat* seat;
static struct zwlr_virtual_pointer_manager_v1* manager;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    (void)data;
    (void)version;
    // The first seat announced is kept and later ones are passed over, so the device is tied to
    // one seat for the whole run.
    if (strcmp(interface, wl_seat_interface.name) == 0 && seat == NULL) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
    }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

// Event times are 32-bit milliseconds: 12 s and 345678901 ns give 12345. The cast wraps after
// about 49.7 days of uptime.
static uint32_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int main(int argc, char** argv) {
    unsigned width = 0;
    unsigned height = 0;
    if (argc != 2 || sscanf(argv[1], "%ux%u", &width, &height) != 2 || width == 0 || height == 0) {
        fprintf(stderr, "usage: pointer WIDTHxHEIGHT (the output layout's size)\n");
        return 2;
    }
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "pointer: no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    // Globals arrive as events, so the manager cannot be known before this roundtrip has
    // dispatched them.
    wl_display_roundtrip(display);
    if (manager == NULL) {
        fprintf(stderr, "pointer: the compositor has no virtual pointers\n");
        return 1;
    }
    struct zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    wl_display_roundtrip(display);
    printf("ok\n");
    // Standard output is block-buffered on a pipe, so without the flush a driving program would
    // wait for an answer that still sits in the buffer.
    fflush(stdout);
    char line[128];
    while (fgets(line, sizeof line, stdin) != NULL) {
        unsigned x = 0;
        unsigned y = 0;
        if (sscanf(line, "move %u %u", &x, &y) == 2) {
            // The layout size goes along as the extent of the coordinates: x 960 of width 1920 is
            // the middle, whatever the scale of the outputs.
            zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
        } else if (strncmp(line, "press", 5) == 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        } else if (strncmp(line, "release", 7) == 0) {
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        } else {
            printf("unknown\n");
            fflush(stdout);
            // An unknown line has had its one answer by now; going on would send an empty frame
            // and answer a second time.
            continue;
        }
        // The frame closes the group of events sent above. The roundtrip after it returns once the
        // compositor has handled both requests, which is what the "ok" promises.
        zwlr_virtual_pointer_v1_frame(pointer);
        wl_display_roundtrip(display);
        printf("ok\n");
        fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
