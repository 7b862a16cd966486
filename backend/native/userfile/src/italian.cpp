/*
 * Turns the failures and error numbers that writing outputs gives back into one-line Italian
 * messages. Each public function puts the refused action and its path first, then a colon and the
 * cause. The causes come from the Failure's fields, through helpers that the output and folder
 * messages share, or from the system's text for the error number. Nothing here prints or keeps
 * state.
 */
#include "userfile/italian.h"

#include <cstring>

#include "shown/shown.h"

namespace userfile::italian {

namespace {

std::string reason(int err) { return std::strerror(err); }

// Why a link to a folder that is not there cannot be followed.
std::string dangling(const Failure& f) { return "e' un collegamento a " + shown::name(f.other) + ", che non c'e'"; }

// Why a folder on the way that another user controls is refused.
std::string foreign(const Failure& f) {
    const ForeignFolder& o = f.foreign;
    const std::string which = "la cartella " + shown::name(f.path);
    if (o.owned) return which + " e' di un altro utente, " + shown::user(o.owner);
    return which + " puo' essere cambiata da altri utenti (" +
           (o.group.empty() ? std::string("chiunque puo' scriverci") : "il gruppo " + o.group + " puo' scriverci") + ")";
}

}  // namespace

std::string cannot_write(const Failure& f) {
    using W = Failure::What;
    std::string why;
    // There is no default: a new Failure::What without a case would leave `why` empty and the
    // message ending at its colon.
    switch (f.what) {
        case W::folder: why = "e' una cartella"; break;
        case W::not_a_file: why = "non e' un file, un dispositivo o una FIFO"; break;
        case W::same: why = "e' anche " + shown::name(f.other) + ", un'altra uscita di questo render"; break;
        case W::dangling: why = shown::name(f.path) + " " + dangling(f); break;
        case W::foreign: why = foreign(f); break;
        case W::system:
            // The folder test comes first, since a folder's path also differs from the output's:
            // for output "out/a" failing on "out", the message says "cartella" before "out".
            why = f.about_folder       ? "cartella " + shown::name(f.path) + ": " + reason(f.err)
                  : f.path != f.output ? shown::name(f.path) + ": " + reason(f.err)
                                       : reason(f.err);
            break;
    }
    return "non riesco a scrivere " + shown::name(f.output) + ": " + why;
}

std::string cannot_write(const std::string& path, int err) {
    return "non riesco a scrivere " + shown::name(path) + ": " + reason(err);
}

std::string cannot_make_folder(const std::string& dir, const Failure& f) {
    // Names the entry only when it is a parent: making "a/b/c" where "a/b" is a file names "a/b"
    // too.
    const std::string where = f.path == dir ? std::string() : shown::name(f.path) + ": ";
    // Leaves `where` out, because foreign() already names the folder.
    if (f.what == Failure::What::foreign) return "non riesco a creare la cartella " + shown::name(dir) + ": " + foreign(f);
    return "non riesco a creare la cartella " + shown::name(dir) + ": " + where +
           (f.what == Failure::What::dangling ? dangling(f) : reason(f.err));
}

std::string cannot_use_temporary_folder(const Failure& f) {
    const std::string named = f.other.empty() ? std::string() : " (" + f.other + ")";
    return "non riesco a usare la cartella temporanea " + shown::name(f.path) + named + ": " + reason(f.err);
}

// After keep() finds every name taken, `other` ends in ".99".
std::string cannot_keep_folder(const Failure& f) {
    return "non riesco a tenere la cartella " + shown::name(f.path) + ": " + shown::name(f.other) + ": " +
           reason(f.err);
}

std::string stash_kept(const std::string& output, const std::string& stash) {
    return "il file che c'era in " + shown::name(output) + " prima di un'esecuzione interrotta e' in " +
           shown::name(stash) + ", e resta li': " + shown::name(output) + " e' cambiato da allora";
}

}  // namespace userfile::italian
