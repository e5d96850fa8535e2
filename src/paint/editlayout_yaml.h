#pragma once

// The "editlayout.yaml" file through which the robot's other nodes read a map's edit layouts.

#include <string>
#include <vector>

#include "paint/layout.h"
#include "support/error.h"

namespace tarn::paint {

// The shortest text that reads back as the same double: whole numbers without a point,
// exponent form from one million up and below 0.0001 ("1e+06", "1e-05"), ".nan", ".inf", "-.inf".
std::string FormatNumber(double v);
// The same for a single-precision value ("0.3", not the nearest double's digits).
std::string FormatNumber(float v);
// A text as a plain scalar when YAML 1.1 and 1.2 readers all read it back as the same text
// (ids and names that start with a digit included), else double-quoted: empty texts, booleans,
// null, numbers, timestamps, "<<", "=", leading indicators, ": ", " #", blanks at either end,
// and texts holding a tab, a line break (U+0085, U+2028 and U+2029 too) or a non-printable.
std::string FormatText(const std::string& text);

// The whole file: the root key "editlayout" with one entry per layout in order, lift areas
// left out. A layout without an id fails with its id error and nothing is made.
Result<std::string> EditLayoutYaml(const std::vector<Layout>& layouts);

}  // namespace tarn::paint
