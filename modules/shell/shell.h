// Shell module: the launcher's shortcut in the user's applications folder,
// the search for another application's notification handler among the
// desktop entries, and the readers of the resources carried in the
// executable and of the launcher's icon. Plain functions: NUL-terminated
// texts in, an int result out; every file operation goes through the
// `shell_fs_ops` the caller hands in.
// No threads, no locks, no state; an allocation failure ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An allocation failure ends the process rather than unwinding through C.
#ifdef __cplusplus
#define SHELL_NOEXCEPT noexcept
extern "C" {
#else
#define SHELL_NOEXCEPT
#endif

// ---- Carried resources -----------------------------------------------------

// One row of the resource table that the build links into the executable
// (`orbel_rcdata_table`, ended by a row whose id is 0).
struct orbel_rcdata_entry {
  uint64_t id;
  const unsigned char* begin;
  const unsigned char* end;
};

// The bytes of resource `id`, valid for the life of the process, and their
// count. 1 when found; 0 when the executable carries no such resource or it
// is larger than 4 GiB (then *data is null and *size 0).
int load_rcdata(uint16_t id, const unsigned char** data, uint32_t* size) SHELL_NOEXCEPT;

// ---- The launcher's icon ---------------------------------------------------

// The carried resource that holds the launcher's icon.
#define SHELL_ICON_RESOURCE_ID 1
// What the icon is called in the desktop's icon theme and in the Icon key of
// the launcher's desktop entry.
#define SHELL_ICON_NAME "com.quorend.orbel"
// An icon resource lists at most this many images.
#define SHELL_ICON_MAX_IMAGES 16

// One image of an icon resource: a square of `size` pixels as PNG bytes that
// point into the resource.
struct shell_icon_image {
  uint32_t size;
  const unsigned char* png;
  uint32_t png_size;
};

// The images of an icon resource (the ICO layout, every image kept as PNG),
// in the order the resource lists them, into `images`. Their count; -1 when
// the bytes are no such icon, an image lies outside them, or there are more
// than `capacity`.
int read_icon_images(const unsigned char* data, uint32_t size, struct shell_icon_image* images,
                     int capacity) SHELL_NOEXCEPT;

// ---- File operations handed in by the caller -------------------------------

enum shell_entry_kind {
  SHELL_ENTRY_FILE = 0,    // a regular file
  SHELL_ENTRY_FOLDER = 1,  // a folder
  SHELL_ENTRY_LINK = 2,    // a symbolic link (never followed)
  SHELL_ENTRY_OTHER = 3,
};

enum shell_list_result {
  SHELL_LIST_OK = 0,
  SHELL_LIST_MISSING = 1,  // the folder (or a parent) does not exist
  SHELL_LIST_FAILED = -1,
};

// Called once per entry (never for "." and ".."); a non-zero return stops the
// listing, which then reports SHELL_LIST_OK.
typedef int (*shell_visit_fn)(void* visit_ctx, const char* name, int kind);

// Operations that change something give 0 on success, else the system
// error number (-1 when there is none).
struct shell_fs_ops {
  void* ctx;
  int (*list_folder)(void* ctx, const char* folder, shell_visit_fn visit, void* visit_ctx);
  // The whole file in a malloc'd buffer with a NUL after it; null on failure.
  char* (*read_file)(void* ctx, const char* path, size_t* length);
  // The shell_entry_kind of what is at the path (a link not followed), -1
  // when nothing is there.
  int (*path_kind)(void* ctx, const char* path);
  // The path that a link finally names, every link on the way followed, in
  // a malloc'd text; null when it names nothing.
  char* (*resolve_link)(void* ctx, const char* path);
  // Creates the folder and its missing parents.
  int (*make_folders)(void* ctx, const char* folder);
  // Creates a new file (failing when anything is there), writes and syncs it.
  int (*create_new_file)(void* ctx, const char* path, const char* bytes, size_t length);
  // Renames without ever replacing what is at `to`.
  int (*rename_no_replace)(void* ctx, const char* from, const char* to);
  // Renames over the file at `to`.
  int (*rename_replace)(void* ctx, const char* from, const char* to);
  int (*remove_file)(void* ctx, const char* path);
  // The process id and a tick count that name the temporary file.
  unsigned long pid;
  unsigned long long ticks;
};

// ---- Notification handler and shortcut -------------------------------------

// 1 when a desktop entry under `folder` (at most four levels below it, links
// never entered) registers the full application's notification handler: an
// X-AppUserModelID of "com.pelora.app" (ASCII case ignored) together with an
// X-ToastActivatorCLSID that is a GUID other than all zeros. 0 when none,
// -1 when a listing failed for another reason than a missing folder.
int find_app_shortcut(const struct shell_fs_ops* ops, const char* folder, unsigned depth) SHELL_NOEXCEPT;

// find_app_shortcut over the user's applications folder, then, while nothing
// was found, over each system folder in order. A null user folder gives -1.
int app_shortcut_present(const struct shell_fs_ops* ops, const char* user_applications,
                         const char* const* system_applications, size_t system_count) SHELL_NOEXCEPT;

// The launcher's desktop entry in the applications folder.
#define SHELL_ENTRY_NAME "Orbel.desktop"

// Makes sure `{applications}/Orbel.desktop` starts `launcher` without
// arguments, with `working_folder` as its folder. 0 when it does (already or
// now), 1 when a different Orbel.desktop is there (also a link that names no
// file), -1 on any failure. A new entry shows the icon named SHELL_ICON_NAME
// and declares StartupNotify=true; an existing one is judged by what it
// starts alone, and one that starts `launcher` but lacks the Icon or the
// StartupNotify key gains the missing ones in one write. A link there stays
// a link: the file it names gains them, through a temporary file beside
// that file. A failure of that write leaves both as they were and still
// gives 0, with its error told.
// `error`, when not null, receives the system error number of the operation
// that failed (EEXIST when the temporary file's name is taken), else 0.
int ensure_start_menu_shortcut(const struct shell_fs_ops* ops, const char* applications,
                               const char* launcher, const char* working_folder, int* error) SHELL_NOEXCEPT;

// The process id in a name that ensure_start_menu_shortcut gives the entry
// while it writes it (".Orbel-{pid}-{ticks}.desktop"), so what a writer killed
// before its rename left can be told; 0 for any other name.
unsigned long shortcut_temp_writer(const char* name) SHELL_NOEXCEPT;

// `folder` + "/" + `name` in a malloc'd text.
char* join_path(const char* folder, const char* name) SHELL_NOEXCEPT;

// The Desktop Entry form of a command of one program: the program quoted so
// that no character of it changes the command (malloc'd).
char* desktop_exec_value(const char* program) SHELL_NOEXCEPT;

// Splits an Exec value (after the file's own escapes were undone) into its
// arguments. The count, or -1 when the value is not well formed; `args`
// receives a malloc'd array of malloc'd texts (free with free_exec_args).
int parse_desktop_exec(const char* value, char*** args) SHELL_NOEXCEPT;
void free_exec_args(char** args, int count) SHELL_NOEXCEPT;

#ifdef __cplusplus
}
#endif
