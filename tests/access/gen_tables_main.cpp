// Writes the capability tables of a configuration folder as C++ source.
// Usage: access_gen_tables <config dir> <output .cpp> <namespace>

#include <cstdio>
#include <fstream>

#include "capabilities.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <config dir> <output.cpp> <namespace>\n", argv[0]);
        return 2;
    }
    auto tables = qm::gen::load_capability_tables(argv[1]);
    if (!tables.ok()) {
        std::fprintf(stderr, "%s\n", tables.error_message().c_str());
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << qm::gen::capability_tables_source(tables.value(), argv[3]);
    return out.good() ? 0 : 1;
}
