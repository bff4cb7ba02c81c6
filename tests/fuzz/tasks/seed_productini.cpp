// Seeds for fuzz_productini: product inis of every line kind (first byte: the product kind).
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    // Fills every hash position in the lines below.
    const std::string sha(128, 'a');
    // The first byte is the product kind; the fuzz target uses only its lowest bit, so \1 selects
    // the client ini and \2 the other one.
    const std::string seeds[] = {
        "\1[bin]\na=" + sha + "::7\nsub/b=" + sha + "::7\n",
        "\1[lib]\nx._lzma2_=" + sha + "::5::" + sha + "::7::a\nx.1_patch_=" + sha + "::3::" + sha + "::7::a\n",
        "\2[lib]\nsub/b.gz=" + sha + "::5::" + sha + "::7::sub/b\n[delete]\nd=2\na=1\n",
        "\1[postinstall]\nrun.sh=linux32::linux64, -x::__QF3_DIR__/cfg, optional\n[preinstall]\nw=win32\n",
        "\1[a]\nf=" + sha + "::1\n[b]\nf=" + sha + "::1\n[c]\nbad_patch_=1::2\n",
    };
    int i = 0;
    for (const std::string& s : seeds) {
        // Files are named seed0 to seed4, in the order of the array.
        std::ofstream out(std::string(argv[1]) + "/seed" + std::to_string(i++), std::ios::binary);
        out.write(s.data(), std::streamsize(s.size()));
    }
    return 0;
}
