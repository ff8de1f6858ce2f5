// SPDX-License-Identifier: GPL-2.0-or-later
// The default output name: the input name cut at its first dot, plus ".lzo".
#include "output_name.hpp"

#include <cstring>

namespace brikk {

bool default_output_name(const FileName& input, FileName& output) {
    const std::string_view name = input.view();
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    const std::size_t first_non_dot = name.find_first_not_of('.', base);
    const std::size_t dot = first_non_dot == std::string_view::npos ? std::string_view::npos
                                                                    : name.find('.', first_non_dot);
    const std::string_view stem = name.substr(0, dot);
    constexpr std::string_view kExtension = ".lzo";
    if (stem.size() > FileName::kMaxLength - kExtension.size()) {
        (void)output.assign({});  // a name too long, refused as such
        return false;
    }
    char result[FileName::kMaxLength + 1];
    std::memcpy(result, stem.data(), stem.size());
    std::memcpy(result + stem.size(), kExtension.data(), kExtension.size());
    return output.assign({result, stem.size() + kExtension.size()});
}

}  // namespace brikk
