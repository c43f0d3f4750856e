// The build string of a visor that is not this tree's build: linked instead of the generated one,
// it gives the reload scenarios a program that tells itself apart, as an upgraded package would.
namespace base {
const char* build_string() {
    return "ffffffffffffffffffffffffffffffffffffffff|2099-01-01 00:00:00 +0000|uncommitted=false";
}
}  // namespace base
