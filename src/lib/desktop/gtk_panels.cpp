/*
 * Opens GTK file choosers on the main loop and hands each outcome back through a callback.
 * GtkPanels::show packs the request into a heap Job and queues set_up, which either refuses it or
 * builds the chooser; the chooser's response signal then reaches finish, which reads the paths,
 * takes the chooser down and replies. The Job passes along that chain, and whichever of set_up and
 * finish ends the request deletes it. g_dialog_up is raised in set_up and lowered in finish, so a
 * request that skipped finish would block later ones.
 */
#include "lib/desktop/gtk_panels.h"

#include <memory>
#include <string>
#include <vector>

namespace quarn_ko::desktop_app {
namespace {

using cube_picker::PickerKind;
using cube_picker::PickerResult;

// Positive, because GTK's own response codes are negative and the two must not collide.
constexpr int kUseFolder = 1;  // the import dialog's "Use this folder" response

bool g_dialog_up = false;  // main thread only

// One request, allocated in show and freed exactly once, just before its reply is called. The
// window is borrowed, not owned.
struct Job {
    GtkPanels* host;
    GtkWindow* window;
    PickerKind kind;
    cube_picker::PickerOptions options;
    cube_picker::PanelHost::Reply reply;
};

void add_filter(GtkFileChooser* chooser, const std::vector<std::string>& types) {
    // With no types there is no filter at all, so the chooser shows everything.
    if (types.empty()) return;
    GtkFileFilter* f = gtk_file_filter_new();
    for (const auto& t : types) {
        // GTK 3 patterns are case-sensitive, so the brackets spell out both cases: "Look.CUBE" and
        // "look.cube" both match.
        if (t == "cube") gtk_file_filter_add_pattern(f, "*.[cC][uU][bB][eE]");
        else if (t == "qn") gtk_file_filter_add_pattern(f, "*.qn");
        else if (t == "json") gtk_file_filter_add_pattern(f, "*.json");
        else if (t == "public.movie") gtk_file_filter_add_mime_type(f, "video/*");
        else if (t == "public.audio") gtk_file_filter_add_mime_type(f, "audio/*");
        else if (t == "public.xml") {
            gtk_file_filter_add_pattern(f, "*.xml");
            gtk_file_filter_add_mime_type(f, "application/xml");
            gtk_file_filter_add_mime_type(f, "text/xml");
        }
    }
    gtk_file_chooser_add_filter(chooser, f);
}

// The chosen files as paths; none when one has no local path.
std::optional<std::vector<std::string>> chosen(GtkFileChooser* chooser, bool folder_itself) {
    std::vector<std::string> out;
    // The current folder may be null; the list then holds one null entry, which the loop below
    // turns into a failure instead of an empty choice.
    GSList* files = folder_itself ? g_slist_prepend(nullptr, gtk_file_chooser_get_current_folder_file(chooser))
                                  : gtk_file_chooser_get_files(chooser);
    bool ok = true;
    for (GSList* l = files; l; l = l->next) {
        char* p = l->data ? g_file_get_path(G_FILE(l->data)) : nullptr;
        // One file without a local path fails the whole choice, but the loop goes on so that the
        // remaining strings are still freed.
        if (!p) ok = false;
        else out.emplace_back(p);
        g_free(p);
    }
    g_slist_free_full(files, [](gpointer f) {
        if (f) g_object_unref(f);
    });
    if (!ok) return std::nullopt;
    return out;
}

void finish(Job* job, GtkFileChooser* chooser, int response, GObject* panel) {
    const long r = panel_response(response);
    // The paths must be read before the chooser is hidden or destroyed below. "Use this folder"
    // takes the folder being shown, not the selection in it.
    std::optional<std::vector<std::string>> paths = chosen(chooser, job->kind == PickerKind::Import && response == kUseFolder);
    if (GTK_IS_NATIVE_DIALOG(panel)) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(panel));
    else gtk_widget_destroy(GTK_WIDGET(panel));
    // Lowered before the reply runs, so that the reply may ask for another panel at once.
    g_dialog_up = false;
    PickerResult result;
    // Cancel is tested first, so a cancelled panel is never reported as a missing path.
    if (r == 0) result = cube_picker::Cancelled{};
    else if (!paths) result = std::string("The file picker did not return a file path.");
    else result = cube_picker::selected_paths(job->kind, r, *paths);
    auto reply = std::move(job->reply);
    delete job;
    reply(std::move(result));
}

gboolean set_up(gpointer data) {
    auto* job = static_cast<Job*>(data);
    const bool lut = job->kind == PickerKind::Lut;
    if (g_dialog_up) {
        auto reply = std::move(job->reply);
        delete job;
        reply(std::string(lut ? "Close the current dialog before adding a LUT file."
                              : "Close the current dialog before choosing a file or folder."));
        // Removes the idle source, so set_up runs once per Job; a second run would use a freed
        // one.
        return G_SOURCE_REMOVE;
    }
    g_dialog_up = true;
    const auto& o = job->options;
    const GtkFileChooserAction action = o.files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooser* chooser;
    if (job->kind == PickerKind::Import) {
        GtkWidget* d = gtk_file_chooser_dialog_new(o.message.c_str(), job->window, action, "_Cancel",
                                                   GTK_RESPONSE_CANCEL, "Use this folder", kUseFolder, "_Open",
                                                   GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(d), TRUE);
        chooser = GTK_FILE_CHOOSER(d);
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, int response, gpointer j) {
                             finish(static_cast<Job*>(j), GTK_FILE_CHOOSER(dlg), response, G_OBJECT(dlg));
                         }),
                         job);
        gtk_file_chooser_set_select_multiple(chooser, o.several);
        gtk_window_present(job->window);
        gtk_widget_show(d);
        return G_SOURCE_REMOVE;
    }
    GtkFileChooserNative* n = gtk_file_chooser_native_new(o.message.c_str(), job->window, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(n), TRUE);
    chooser = GTK_FILE_CHOOSER(n);
    gtk_file_chooser_set_select_multiple(chooser, o.several);
    add_filter(chooser, o.types);
    // finish only hides a native dialog, and no parent window owns it, so the reference from its
    // creation is dropped here.
    g_signal_connect(n, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, int response, gpointer j) {
                         finish(static_cast<Job*>(j), GTK_FILE_CHOOSER(dlg), response, G_OBJECT(dlg));
                         g_object_unref(dlg);
                     }),
                     job);
    gtk_window_present(job->window);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(n));
    return G_SOURCE_REMOVE;
}

}  // namespace

long panel_response(int gtk_response) {
    // Both ways of accepting give 1; finish tells them apart by the raw response. For example -3
    // (accept) and 1 give 1, while -6 (cancel) and -4 (closed) give 0.
    if (gtk_response == GTK_RESPONSE_ACCEPT || gtk_response == kUseFolder) return 1;
    if (gtk_response == GTK_RESPONSE_CANCEL || gtk_response == GTK_RESPONSE_DELETE_EVENT) return 0;
    return -1;
}

// An error returned here means nothing was queued and reply will not be called. After none is
// returned, the outcome, a refusal included, comes through reply.
std::optional<std::string> GtkPanels::show(PickerKind kind, cube_picker::PickerOptions options, Reply reply) {
    GtkWindow* window = main_.load();
    if (!window) return std::string("The main window is not available.");
    g_idle_add(set_up, new Job{this, window, kind, std::move(options), std::move(reply)});
    return std::nullopt;
}

}  // namespace quarn_ko::desktop_app
