// The only place that names every handler. A handler named NAME is the
// record NAME_format or NAME_effect defined in its own source file; its line
// here is added together with that file. The order is the lookup order and
// the order of the usage text.
#include "registry.h"

// The lists keep one handler a line, aligned, so that adding one is a
// one-line change.
// clang-format off
#define FORMATS(X)                                                                         \
    X(aiff)                                                                                \
    X(al)                                                                                  \
    X(au)                                                                                  \
    X(auto)                                                                                \
    X(avr)                                                                                 \
    X(cdr)                                                                                 \
    X(cvs)                                                                                 \
    X(dat)                                                                                 \
    X(vms)                                                                                 \
    X(gsm)                                                                                 \
    X(hcom)                                                                                \
    X(la)                                                                                  \
    X(lu)                                                                                  \
    X(maud)                                                                                \
    X(nul)                                                                                 \
    X(prc)                                                                                 \
    X(raw)                                                                                 \
    X(sb)                                                                                  \
    X(sf)                                                                                  \
    X(sl)                                                                                  \
    X(smp)                                                                                 \
    X(sndt)                                                                                \
    X(sph)                                                                                 \
    X(svx8)                                                                                \
    X(sw)                                                                                  \
    X(txw)                                                                                 \
    X(ub)                                                                                  \
    X(ul)                                                                                  \
    X(uw)                                                                                  \
    X(voc)                                                                                 \
    X(vox)                                                                                 \
    X(wav)                                                                                 \
    X(wve)

// Calls the macro it is given once for each name, so a single list yields both the declarations
// and the table, and the two cannot drift apart. The name is pasted into an identifier, so it must
// be a plain C++ word; the record carries its own text in its name field. Each line but the last
// ends in a backslash: an entry added after vol needs one put on vol's line, and a line without
// one ends the macro there, leaving later entries outside it.
#define EFFECTS(X)                                                                         \
    X(avg)                                                                                 \
    X(band)                                                                                \
    X(bandpass)                                                                            \
    X(bandreject)                                                                          \
    X(chorus)                                                                              \
    X(compand)                                                                             \
    X(copy)                                                                                \
    X(dcshift)                                                                             \
    X(deemph)                                                                              \
    X(earwax)                                                                              \
    X(echo)                                                                                \
    X(echos)                                                                               \
    X(fade)                                                                                \
    X(filter)                                                                              \
    X(flanger)                                                                             \
    X(highp)                                                                               \
    X(highpass)                                                                            \
    X(lowp)                                                                                \
    X(lowpass)                                                                             \
    X(mask)                                                                                \
    X(mcompand)                                                                            \
    X(noiseprof)                                                                           \
    X(noisered)                                                                            \
    X(pan)                                                                                 \
    X(phaser)                                                                              \
    X(pick)                                                                                \
    X(pitch)                                                                               \
    X(polyphase)                                                                           \
    X(rate)                                                                                \
    X(repeat)                                                                              \
    X(resample)                                                                            \
    X(reverb)                                                                              \
    X(reverse)                                                                             \
    X(silence)                                                                             \
    X(speed)                                                                               \
    X(stat)                                                                                \
    X(stretch)                                                                             \
    X(swap)                                                                                \
    X(synth)                                                                               \
    X(trim)                                                                                \
    X(vibro)                                                                               \
    X(vol)

// clang-format on

#define DECLARE_FORMAT(name) extern const format_handler name##_format;
// Pastes the suffix to the name and takes the record's address: wav becomes &wav_format followed
// by a comma. The comma belongs to the macro, which is why the entries need no separator in the
// list and why nullptr can follow the expansion directly. Only the address is used, so a
// declaration of the record is enough here.
#define LIST_FORMAT(name) &name##_format,
// Declares the record without defining it; the semicolon is part of the macro. The type must match
// the definition in the effect's own source file. A listed name whose record is defined nowhere
// still compiles but fails to link, because the table refers to it. A record left out of the list
// gives no such error and simply has no entry in the table.
#define DECLARE_EFFECT(name) extern const effect_handler name##_effect;
// The address of an object with static storage is a constant, so the table is filled before the
// program's run-time initialisers start. Code that runs during start-up therefore finds the
// pointers in place, whatever order the source files are initialised in.
#define LIST_EFFECT(name) &name##_effect,

// Expands to one extern declaration for each format, and the next line does the same for the
// effects. Both must stand before the two tables, since a record's address can be taken only once
// its name is declared. No semicolon follows because each expansion brings its own.
FORMATS(DECLARE_FORMAT)
EFFECTS(DECLARE_EFFECT)

const format_handler *const format_list[] = {FORMATS(LIST_FORMAT) nullptr};
// Entries keep the order of the list, so index 0 is avg_effect and vol_effect stands just before
// the end mark. No length is stored: a walk has to stop at nullptr, and an entry placed behind it
// would not be reached. The include of registry.h matters here, as its extern declaration gives
// this const array external linkage; without it the array would be private to this file and other
// users would fail to link. Pointers and records are both const, so the table is fixed at build
// time.
const effect_handler *const effect_list[] = {EFFECTS(LIST_EFFECT) nullptr};
