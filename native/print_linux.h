#ifndef PENVORA_NATIVE_PRINT_LINUX_H
#define PENVORA_NATIVE_PRINT_LINUX_H
/* Printing one PDF through the desktop portal's print interface. The caller passes its GTK window
 * as an untyped pointer so that code which never sees GTK can still call in. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Shows the portal's print dialog for `pdf` and, when the user accepts, hands the bytes to the
 * print service. Answers 0 when the job was submitted, 1 when the user cancelled, and -1 with a
 * NUL-terminated English message in `error` (cut to `error_size` - 1 bytes) on failure. Must be
 * called on the thread that owns the default GLib main context; the dialog is awaited in nested
 * main loops, so that thread keeps dispatching. `gtk_window` may be null. */
int vureri_print_pdf(const unsigned char* pdf, size_t length, const char* title, void* gtk_window,
                     char* error, size_t error_size);

/* Ends the wait of a print in progress, if any: its portal request is closed and the print
 * answers -1. The program calls this when it is asked to quit, so that a dialog left open never
 * keeps it alive. Main thread only; does nothing when no print waits. */
void vureri_print_abort(void);

#ifdef __cplusplus
}
#endif

#endif
