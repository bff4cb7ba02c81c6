#!/usr/bin/env bash
# Fails when a C++ file of the tree differs from the style in .clang-format.
# Fix with: clang-format-14 -i <files>
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '/fixtures/')
clang-format-14 --dry-run -Werror "${files[@]}"
echo "check-format: ${#files[@]} files in style"
