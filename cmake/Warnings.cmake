# Project-wide warning set; code must build clean with it.
add_compile_options(-Wall -Wextra)
