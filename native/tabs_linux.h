#ifndef PENVORA_NATIVE_TABS_LINUX_H
#define PENVORA_NATIVE_TABS_LINUX_H
/* Dragging a document window's tab. On X11 the drag moves the window itself through the window
 * manager; on Wayland it becomes a GTK drag-and-drop with a picture of the document as its icon,
 * and the drop sites report through one host callback. Widgets and windows travel as untyped
 * pointers so that code which never sees GTK can call in. Every function runs on the GTK main
 * thread. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host callback: `kind` is "target" (the drag is over window `label` at x, y; the answer says
 * whether it would take a drop), "leave" (it left `label`), "drop" (dropped on `label` at x, y;
 * the answer says whether it was taken) or "end" (the drag of `label` is over; `flag` is 1 when it
 * was cancelled). Coordinates are widget coordinates of the window receiving the event. */
typedef bool (*vureri_live_callback)(const char* label, const char* kind, int32_t flag, double x,
                                     double y);

/* 2 when the widget's display is a Wayland display, otherwise 1 (also without a display). */
int32_t vureri_live_mode(void* widget);

/* Whether pointer button 1 is down and whether Escape is down, as 0 or 1 each. */
void vureri_live_pointer(unsigned char* button1, unsigned char* escape);

/* Makes the toplevel `widget` a drag source and drop site labelled `label`, reporting to
 * `callback` (the last call's callback is the one used). */
void vureri_live_configure(void* widget, const char* label, vureri_live_callback callback);

/* Starts dragging window `window` from `source` with the pointer at x, y in the window. Answers 1
 * when a move or drag was started or handed to the idle step, 0 when nothing was started. */
int32_t vureri_live_begin(void* source, void* window, double x, double y);

#ifdef __cplusplus
}
#endif

#endif
