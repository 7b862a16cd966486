// What the Italian programs (mixrun, soundvet) say when the shared output rule refuses a path or
// a write fails, naming the output (and the folder, or the link, that is the cause). Every path
// is shown as messages show a name (shown::name): escaped between double quotes where it holds
// a control character, a character that reorders the line or a byte that is not UTF-8.
#pragma once

#include <string>

#include "userfile/userfile.h"

namespace userfile::italian {

// "non riesco a scrivere {output}: {reason}", the reason being the system's text (after
// "cartella {folder}: " when the folder is the cause, after the entry it is about when that is
// not the output), "e' una cartella", "non e' un file, un dispositivo o una FIFO", the other
// output of the same run it would be ("e' anche {other}, un'altra uscita di questo render"), or
// for a link to a folder that is not there "{link} e' un collegamento a {target}, che non c'e'",
// and for a folder on the way that another user controls "la cartella {folder} e' di un altro
// utente, {user} (uid {n})" or "la cartella {folder} puo' essere cambiata da altri utenti
// (chiunque puo' scriverci)" ("il gruppo {group} puo' scriverci").
std::string cannot_write(const Failure& f);
// "non riesco a scrivere {path}: {reason}" for a write to `path` that failed with `err`.
std::string cannot_write(const std::string& path, int err);
// "non riesco a creare la cartella {dir}: {reason}": the system's text (after the part of the
// path it is about, when that is not `dir`), or for a link to a folder that is not there "e' un
// collegamento a {target}, che non c'e'".
std::string cannot_make_folder(const std::string& dir, const Failure& f);
// "non riesco a usare la cartella temporanea {folder} ({variable}): {reason}" for a failure of
// temporary_folder (without the variable for the system's /tmp).
std::string cannot_use_temporary_folder(const Failure& f);
// "non riesco a tenere la cartella {folder}: {name}: {reason}" for a failure of OwnFolder::keep.
std::string cannot_keep_folder(const Failure& f);

// "il file che c'era in {output} prima di un'esecuzione interrotta e' in {stash}, e resta li':
// {output} e' cambiato da allora", for a stash that Outputs::plan left beside its output.
std::string stash_kept(const std::string& output, const std::string& stash);

}  // namespace userfile::italian
