#pragma once
// Guards for printf formats that come from outside the code (translation
// catalogues): a translator's "%s" where the code passes an int would make
// printf read an argument that was never passed.

namespace FormatCheck {

// True when every conversion of fmt is one of the conversion letters in
// `allowed`, takes exactly one argument (no '*' width or precision, no length
// modifier, no %n), asks for no width or precision above 999, and all of them
// together read at most the first argument: either one plain conversion, or
// any number of "%1$" conversions. "%%" is always allowed.
bool fitsOneArgument(const char* fmt, const char* allowed);

} // namespace FormatCheck
