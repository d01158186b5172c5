/*
 * The shared object's own translation unit. Everything it exports
 * (clap_entry and the engine module tables) lives in the core library,
 * which is linked in whole; corvena.map decides what stays visible.
 */
namespace {
[[maybe_unused]] constexpr int kClapUnit = 0;
}
