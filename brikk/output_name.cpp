// SPDX-License-Identifier: GPL-2.0-or-later
// The default output name: the input name cut at its first dot, plus ".lzo".
#include "output_name.hpp"

#include <string>

namespace brikk {

bool default_output_name(const FileName& input, FileName& output) {
    const std::string_view name = input.view();
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t first_non_dot = name.find_first_not_of('.', base);
    const std::size_t dot = first_non_dot == std::string_view::npos ? std::string_view::npos
                                                                    : name.find('.', first_non_dot);
    std::string result(name.substr(0, dot));
    result += ".lzo";
    return output.assign(result);
}

}  // namespace brikk
