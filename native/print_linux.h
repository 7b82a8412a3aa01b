#ifndef PENVORA_NATIVE_PRINT_LINUX_H
#define PENVORA_NATIVE_PRINT_LINUX_H
/* Printing one PDF through the desktop portal's print interface. The caller passes its GTK window
 * as an untyped pointer so that code which never sees GTK can still call in. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a print ended: `result` 0 when the job was submitted, 1 when the user cancelled or closed
 * the dialog, -1 on failure with `error` holding an English message (NULL otherwise). `error` is
 * valid only during the call. */
typedef void (*vureri_print_done)(int result, const char* error, void* user_data);

/* Shows the portal's print dialog for `pdf` and, when the user accepts, hands the bytes to the
 * print service. Returns at once: every wait for the portal is an asynchronous D-Bus call whose
 * answer arrives on the default GLib main context, and `done` is called exactly once there (before
 * this returns when the print cannot start). `pdf` must stay valid until `done` has been called.
 * Must be called on the thread that owns the default main context; `gtk_window` may be null. */
void vureri_print_pdf_start(const unsigned char* pdf, size_t length, const char* title,
                            void* gtk_window, vureri_print_done done, void* user_data);

/* The same print for a caller that runs no main loop of its own: iterates the default main
 * context until the print has ended. Answers like `done`, with the message written into `error`
 * (cut to `error_size` - 1 bytes). */
int vureri_print_pdf(const unsigned char* pdf, size_t length, const char* title, void* gtk_window,
                     char* error, size_t error_size);

/* Ends a print in progress, if any: its portal request is closed and its `done` is called with -1
 * before this returns. The program calls this when it is asked to quit, so that a dialog left open
 * never keeps it alive. Main thread only; does nothing when no print waits. */
void vureri_print_abort(void);

/* Opens the file a print's data is handed over in: a new file in the temporary folder, already
 * unlinked, owner-only and close-on-exec. Returns its descriptor, or -1 with `error` set to an
 * English message the caller frees with g_free. */
int vureri_print_spool_file(char** error);

#ifdef __cplusplus
}
#endif

#endif
