#pragma once
// What a shared object's file tells the dynamic loader: the libraries it
// needs, its run-time search paths, the symbol versions it needs of each and
// the symbols it exports, read from its dynamic section, version-needs
// section and dynamic symbol table (64-bit little-endian ELF).

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct SharedObject {
  std::vector<std::string> needed;       // DT_NEEDED, in order
  std::vector<std::string> searchPaths;  // DT_RPATH and DT_RUNPATH
  std::vector<std::string> exported;     // defined global and weak symbols
  // The symbol versions needed, by the library that must define them
  // (SHT_GNU_verneed): "libc.so.6" -> {"GLIBC_2.2.5", "GLIBC_2.14", ...}.
  std::map<std::string, std::vector<std::string>> versionsNeeded;

  explicit SharedObject(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto at = [&](uint64_t offset, uint64_t size) {
      if (offset > bytes.size() || size > bytes.size() - offset) throw std::runtime_error(path + ": not an ELF file");
      return bytes.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
      throw std::runtime_error(path + ": not a 64-bit ELF file");
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), at(header.e_shoff, sections.size() * sizeof(Elf64_Shdr)),
                sections.size() * sizeof(Elf64_Shdr));
    const auto string = [&](const Elf64_Shdr& table, uint64_t offset) {
      return std::string(at(table.sh_offset + offset, 1));
    };
    for (const Elf64_Shdr& section : sections) {
      const Elf64_Shdr& strings = sections.at(section.sh_link);
      if (section.sh_type == SHT_DYNAMIC) {
        for (uint64_t i = 0; i < section.sh_size / sizeof(Elf64_Dyn); ++i) {
          Elf64_Dyn entry;
          std::memcpy(&entry, at(section.sh_offset + i * sizeof entry, sizeof entry), sizeof entry);
          if (entry.d_tag == DT_NEEDED) needed.push_back(string(strings, entry.d_un.d_val));
          if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) {
            searchPaths.push_back(string(strings, entry.d_un.d_val));
          }
        }
      } else if (section.sh_type == SHT_GNU_verneed) {
        uint64_t offset = section.sh_offset;
        for (uint64_t i = 0; i < section.sh_info; ++i) {
          Elf64_Verneed need;
          std::memcpy(&need, at(offset, sizeof need), sizeof need);
          std::vector<std::string>& versions = versionsNeeded[string(strings, need.vn_file)];
          uint64_t auxiliary = offset + need.vn_aux;
          for (uint64_t j = 0; j < need.vn_cnt; ++j) {
            Elf64_Vernaux version;
            std::memcpy(&version, at(auxiliary, sizeof version), sizeof version);
            versions.push_back(string(strings, version.vna_name));
            auxiliary += version.vna_next;
          }
          offset += need.vn_next;
        }
      } else if (section.sh_type == SHT_DYNSYM) {
        for (uint64_t i = 0; i < section.sh_size / sizeof(Elf64_Sym); ++i) {
          Elf64_Sym symbol;
          std::memcpy(&symbol, at(section.sh_offset + i * sizeof symbol, sizeof symbol), sizeof symbol);
          const int binding = ELF64_ST_BIND(symbol.st_info);
          if (symbol.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
            exported.push_back(string(strings, symbol.st_name));
          }
        }
      }
    }
  }
};
