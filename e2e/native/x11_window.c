/* Finds a top-level X window by the process that owns it and its title, reports
 * whether it is mapped, and sends it the WM_DELETE_WINDOW request a window manager
 * sends when the user clicks the close button.
 *
 *   e2e-x11-window state PID [TITLE]   prints "viewable", "unmapped" or "absent"
 *   e2e-x11-window close PID [TITLE]   exit 0 once the request was sent, 2 if no window
 *   e2e-x11-window workarea X Y W H    announces a work area the way a window manager
 *                                      with a panel does (EWMH), for programs started later
 *   e2e-x11-window id PID [TITLE]      prints the window's id (0x…), exit 2 if no window
 *   e2e-x11-window blur PID [TITLE]    takes the keyboard focus from every window
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Atom atom_pid, atom_net_name, atom_utf8, atom_protocols, atom_delete;

/* Windows can vanish between listing and reading them: a BadWindow then is no failure. */
static int ignore_errors(Display* display, XErrorEvent* event) {
  (void)display;
  (void)event;
  return 0;
}

static long window_pid(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(display, window, atom_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = (long)*(unsigned long*)data;
  }
  if (data) XFree(data);
  return pid;
}

/* The title as the window sets it: _NET_WM_NAME (UTF-8), else WM_NAME. Caller frees. */
static char* window_title(Display* display, Window window) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(display, window, atom_net_name, 0, 1024, False, atom_utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != NULL && type == atom_utf8) {
    char* title = strndup((const char*)data, count);
    XFree(data);
    return title;
  }
  if (data) XFree(data);
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    char* title = strdup(name);
    XFree(name);
    return title;
  }
  return NULL;
}

static int accepts_delete(Display* display, Window window) {
  Atom* protocols = NULL;
  int count = 0, found = 0;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; i++) found |= protocols[i] == atom_delete;
    XFree(protocols);
  }
  return found;
}

/* GDK gives one program several top-level X windows with its pid and title (the
 * client leader, menus): the main window is the one that takes close requests and,
 * among those, the largest. */
static long window_score(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.override_redirect) return -1;
  return (accepts_delete(display, window) ? 1L << 40 : 0) + (long)attributes.width * attributes.height;
}

/* Depth-first over the root's children and one level below them, which also covers a
 * window manager that reparents clients into frames. */
static void find_window(Display* display, Window parent, long pid, const char* title, int depth, Window* best,
                        long* best_score) {
  Window root_return, parent_return, *children = NULL;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return;
  for (unsigned int i = 0; i < count; i++) {
    Window child = children[i];
    if (window_pid(display, child) == pid) {
      char* name = window_title(display, child);
      int matches = title == NULL || (name != NULL && strcmp(name, title) == 0);
      free(name);
      long score = matches ? window_score(display, child) : -1;
      if (score > *best_score) {
        *best = child;
        *best_score = score;
      }
    }
    if (depth < 2) find_window(display, child, pid, title, depth + 1, best, best_score);
  }
  if (children) XFree(children);
}

/* A window manager's EWMH announcement: a check window naming itself, the hints it
 * supports, desktop 0 as the current one and its work area. The check window is
 * kept once this client leaves, as a window manager's would be. */
static int announce_workarea(char** numbers) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open display %s\n", XDisplayName(NULL));
    return 1;
  }
  Window root = DefaultRootWindow(display);
  XSetCloseDownMode(display, RetainPermanent);
  Window check = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
  Atom atom_check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom atom_workarea = XInternAtom(display, "_NET_WORKAREA", False);
  Atom atom_desktop = XInternAtom(display, "_NET_CURRENT_DESKTOP", False);
  Atom supported[] = {atom_workarea, atom_desktop};
  long area[4];
  for (int i = 0; i < 4; i++) area[i] = strtol(numbers[i], NULL, 10);
  long desktop = 0;
  XChangeProperty(display, check, atom_check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XChangeProperty(display, root, atom_check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&check, 1);
  XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                  (unsigned char*)supported, 2);
  XChangeProperty(display, root, atom_desktop, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)&desktop, 1);
  XChangeProperty(display, root, atom_workarea, XA_CARDINAL, 32, PropModeReplace, (unsigned char*)area, 4);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "workarea") == 0) return announce_workarea(argv + 2);
  if (argc < 3 || argc > 4 ||
      (strcmp(argv[1], "state") != 0 && strcmp(argv[1], "close") != 0 && strcmp(argv[1], "id") != 0 &&
       strcmp(argv[1], "blur") != 0)) {
    fprintf(stderr, "usage: %s state|close|id|blur PID [TITLE], or %s workarea X Y W H\n", argv[0], argv[0]);
    return 64;
  }
  long pid = strtol(argv[2], NULL, 10);
  const char* title = argc == 4 ? argv[3] : NULL;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "cannot open display %s\n", XDisplayName(NULL));
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  atom_pid = XInternAtom(display, "_NET_WM_PID", False);
  atom_net_name = XInternAtom(display, "_NET_WM_NAME", False);
  atom_utf8 = XInternAtom(display, "UTF8_STRING", False);
  atom_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  atom_delete = XInternAtom(display, "WM_DELETE_WINDOW", False);

  Window window = None;
  long score = -1;
  find_window(display, DefaultRootWindow(display), pid, title, 0, &window, &score);
  int status = 0;
  if (strcmp(argv[1], "blur") == 0) {
    /* No window has the keyboard then, as when the user works in another program. */
    XSetInputFocus(display, None, RevertToNone, CurrentTime);
    XSync(display, False);
  } else if (strcmp(argv[1], "state") == 0) {
    XWindowAttributes attributes;
    if (window == None || !XGetWindowAttributes(display, window, &attributes)) {
      puts("absent");
    } else {
      puts(attributes.map_state == IsViewable ? "viewable" : "unmapped");
    }
  } else if (window == None) {
    fprintf(stderr, "no window of process %ld%s%s\n", pid, title ? " titled " : "", title ? title : "");
    status = 2;
  } else if (strcmp(argv[1], "id") == 0) {
    printf("0x%lx\n", (unsigned long)window);
  } else {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom_protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)atom_delete;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    printf("0x%lx\n", (unsigned long)window);
  }
  XCloseDisplay(display);
  return status;
}
