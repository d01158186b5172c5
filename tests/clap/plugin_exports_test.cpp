// What Corvena.clap exports, read from the file's own dynamic symbol
// table: the CLAP entry and the engine module tables that may be looked
// up by name, and nothing else (the network-roaming, audio-bridge and
// logging tables stay inside, as does every engine function a host could
// otherwise bind to).
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <set>
#include <string>

#include "testutil.h"

namespace {

// The names of the defined global and weak symbols of a 64-bit ELF
// file's dynamic symbol table; false when the file is not such a file
bool defined_dynamic_symbols(const std::string &file,
			     std::set<std::string> *out)
{
	if (file.size() < sizeof(Elf64_Ehdr) ||
	    memcmp(file.data(), ELFMAG, SELFMAG) ||
	    file[EI_CLASS] != ELFCLASS64)
		return false;

	Elf64_Ehdr eh;
	memcpy(&eh, file.data(), sizeof(eh));
	if (eh.e_shoff + size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size())
		return false;

	auto section = [&](size_t i) {
		Elf64_Shdr sh;
		memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(sh),
		       sizeof(sh));
		return sh;
	};

	for (size_t i = 0; i < eh.e_shnum; ++i) {
		const Elf64_Shdr sym = section(i);
		if (sym.sh_type != SHT_DYNSYM || sym.sh_link >= eh.e_shnum)
			continue;
		const Elf64_Shdr str = section(sym.sh_link);
		if (sym.sh_offset + sym.sh_size > file.size() ||
		    str.sh_offset + str.sh_size > file.size())
			return false;
		for (size_t off = 0; off + sizeof(Elf64_Sym) <= sym.sh_size;
		     off += sizeof(Elf64_Sym)) {
			Elf64_Sym s;
			memcpy(&s, file.data() + sym.sh_offset + off,
			       sizeof(s));
			const unsigned bind = ELF64_ST_BIND(s.st_info);
			if (s.st_shndx == SHN_UNDEF ||
			    (bind != STB_GLOBAL && bind != STB_WEAK) ||
			    s.st_name >= str.sh_size)
				continue;
			out->insert(file.c_str() + str.sh_offset + s.st_name);
		}
		return true;
	}
	return false;
}

TEST(PluginExports, OnlyTheEntryAndTheListedModuleTables)
{
	std::set<std::string> have;
	ASSERT_TRUE(defined_dynamic_symbols(
		testutil::read_file(CORVENA_SHIPPED_CLAP_PATH), &have));

	const std::set<std::string> want = {
		"clap_entry",   "exports_webapp",   "exports_g722",
		"exports_opus", "exports_g711",     "exports_ice",
		"exports_stun", "exports_turn",     "exports_dtls_srtp",
		"exports_uuid", "exports_auresamp",
	};
	EXPECT_EQ(want, have);
	for (const char *inside :
	     {"exports_netroam", "exports_effect", "exports_corlogging"})
		EXPECT_EQ(0u, have.count(inside)) << inside;
}

}  // namespace
