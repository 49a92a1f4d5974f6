/* Watches the display for a top-level window with the given title and, from the
 * moment it is mapped, reads one pixel of it (4 px in from its bottom-left corner)
 * as often as the server answers, for a while. Prints one line per colour change:
 * "<ms since mapped> <rrggbb>", the first line being what the first frame showed.
 *
 *   e2e-first-frame TITLE WAIT_MS WATCH_MS
 * Exit 0 after watching, 2 if no such window was mapped within WAIT_MS.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static Atom atom_net_name, atom_utf8;

static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int has_title(Display* display, Window window, const char* title) {
  Atom type;
  int format, match = 0;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(display, window, atom_net_name, 0, 1024, False, atom_utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL && type == atom_utf8) {
    match = strlen(title) == count && memcmp(data, title, count) == 0;
  } else {
    char* name = NULL;
    if (XFetchName(display, window, &name) && name != NULL) {
      match = strcmp(name, title) == 0;
      XFree(name);
    }
  }
  if (data) XFree(data);
  return match;
}

/* The largest viewable, non-override-redirect child of the root with that title. */
static Window find_viewable(Display* display, const char* title, XWindowAttributes* found) {
  Window root_return, parent_return, *children = NULL, best = None;
  unsigned int count = 0;
  long best_area = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) return None;
  for (unsigned int i = 0; i < count; i++) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.override_redirect ||
        attributes.map_state != IsViewable)
      continue;
    long area = (long)attributes.width * attributes.height;
    if (area > best_area && has_title(display, children[i], title)) {
      best = children[i];
      best_area = area;
      *found = attributes;
    }
  }
  if (children) XFree(children);
  return best;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s TITLE WAIT_MS WATCH_MS\n", argv[0]);
    return 64;
  }
  const char* title = argv[1];
  double wait_ms = atof(argv[2]), watch_ms = atof(argv[3]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open display %s\n", XDisplayName(NULL));
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  atom_net_name = XInternAtom(display, "_NET_WM_NAME", False);
  atom_utf8 = XInternAtom(display, "UTF8_STRING", False);

  XWindowAttributes attributes;
  Window window = None;
  double start = now_ms();
  while ((window = find_viewable(display, title, &attributes)) == None) {
    if (now_ms() - start > wait_ms) {
      fprintf(stderr, "no window titled %s was mapped\n", title);
      return 2;
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  printf("size %dx%d\n", attributes.width, attributes.height);
  double mapped = now_ms();
  unsigned long last = ~0UL;
  while (now_ms() - mapped < watch_ms) {
    XImage* image = XGetImage(display, window, 4, attributes.height - 5, 1, 1, AllPlanes, ZPixmap);
    if (image == NULL) break; /* the window went away */
    unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    if (pixel != last) {
      printf("%.0f %06lx\n", now_ms() - mapped, pixel);
      fflush(stdout);
      last = pixel;
    }
  }
  XCloseDisplay(display);
  return 0;
}
