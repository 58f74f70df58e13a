// The library exports only names of its export list, and nothing of its C++ inside.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> read_lines(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The names the shared object defines in its dynamic symbol table.
std::set<std::string> defined_dynamic_symbols(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return names;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff,
                sizeof(Elf64_Shdr) * header.e_shnum);
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        const char* strings = image.data() + sections[section.sh_link].sh_offset;
        const std::size_t count = section.sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 1; i < count; ++i) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, image.data() + section.sh_offset + i * sizeof symbol,
                        sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF || binding == STB_LOCAL) continue;
            names.insert(strings + symbol.st_name);
        }
    }
    return names;
}

TEST(Exports, ListHoldsTheExportTable) {
    const auto names = read_lines(VORN_EXPORTS_LIST);
    ASSERT_EQ(names.size(), 147u);
    EXPECT_EQ(names.front(), "iopen");
    EXPECT_EQ(names[56], "iversion");
    EXPECT_EQ(names.back(), "ipokex64");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST(Exports, LibraryExportsExactlyTheListedNames) {
    const auto listed = read_lines(VORN_EXPORTS_LIST);
    const std::set<std::string> allowed(listed.begin(), listed.end());
    const auto exported = defined_dynamic_symbols(VORN32_SO);
    for (const std::string& name : exported)
        EXPECT_TRUE(allowed.count(name)) << name << " leaks from the library";
    for (const std::string& name : listed)
        EXPECT_TRUE(exported.count(name)) << name << " is not exported";
}

}  // namespace
