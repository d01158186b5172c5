/*
 * The shared object's own translation unit. Everything it exports
 * (clap_entry and the engine module tables) lives in the core library,
 * which is linked in whole. What stays visible is decided by name by the
 * linker's version script, corvena.map (the VST3 bundle's library:
 * vst3/corvena-vst3.map, the same names and its module entries); every
 * other symbol is local, whatever its visibility in the object files.
 */
namespace {
[[maybe_unused]] constexpr int kClapUnit = 0;
}
