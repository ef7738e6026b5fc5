/*
 * Runs softhsm2-util as a shell command for each token operation and reads the text it prints
 * back. makeSoftHsm must come first: it fills in the SoftHsm fields (dir, conf) that every later
 * call uses. It also points this process's SOFTHSM2_CONF at the same configuration file. Each
 * command names that file again on its own command line. The tool's output is captured into
 * hsm.log, and initToken and listSlots scan that text for slot numbers and labels.
 */
#include "softhsm.h"

#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "misc/ossl.h"
#include "tempdir.h"

namespace zmrtest {
namespace {

// Wraps s in single quotes for the shell. An embedded quote becomes '\'' (close the quote, add an
// escaped quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool util(SoftHsm& hsm, const std::string& args) {
  // Setting SOFTHSM2_CONF per command makes the tool use this store whatever the environment
  // holds, and 2>&1 puts error text into hsm.log as well.
  std::string command = "SOFTHSM2_CONF=" + quoted(hsm.conf) + " softhsm2-util " + args + " 2>&1";
  return runCommand(command, &hsm.log) == 0;
}

}  // namespace

bool makeSoftHsm(const std::string& name, SoftHsm& out) {
  out.dir = makeTempDir(name);
  if (out.dir.empty()) return false;
  std::string tokens = out.dir + "/tokens";
  if (runCommand("mkdir -p " + quoted(tokens)) != 0) return false;
  out.conf = out.dir + "/softhsm2.conf";
  if (!writeFile(out.conf, "directories.tokendir = " + tokens +
                               "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n"))
    return false;
  return setenv("SOFTHSM2_CONF", out.conf.c_str(), 1) == 0;
}

bool initToken(SoftHsm& hsm, const std::string& tokenLabel, const std::string& userPin, uint64_t* slot,
               const std::string& soPin) {
  // With --free, softhsm2-util chooses an uninitialised slot itself, so the resulting slot id is
  // only known from the output.
  if (!util(hsm, "--init-token --free --label " + quoted(tokenLabel) + " --pin " + quoted(userPin) + " --so-pin " +
                     quoted(soPin)))
    return false;
  if (slot == nullptr) return true;
  // "... is reassigned to slot 1234567"
  size_t at = hsm.log.rfind("slot ");
  // The last "slot " in the output is taken, and strtoull reads the digits after those five
  // characters. With no such text the call fails even though the token was made.
  if (at == std::string::npos) return false;
  *slot = std::strtoull(hsm.log.c_str() + at + 5, nullptr, 10);
  return true;
}

bool importKey(SoftHsm& hsm, const std::string& tokenLabel, const std::string& userPin, EVP_PKEY* key,
               const std::string& label, const std::string& idHex, bool privateOnly) {
  // The key passes through a PEM file in the store directory, named after idHex. The file is
  // removed after the import whether the import succeeded or not.
  std::string path = hsm.dir + "/import-" + idHex + ".pem";
  {
    zmr::BioPtr bio(BIO_new_file(path.c_str(), "w"));
    // No cipher or passphrase is given, so the key is written unencrypted. The inner scope closes
    // the BIO, flushing the file before softhsm2-util reads it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  }
  bool ok =
      util(hsm, "--import " + quoted(path) + " --token " + quoted(tokenLabel) + " --label " + quoted(label) + " --id " +
                    quoted(idHex) + " --pin " + quoted(userPin) + (privateOnly ? " --no-public-key" : ""));
  std::remove(path.c_str());
  return ok;
}

std::vector<SlotEntry> listSlots(SoftHsm& hsm) {
  std::vector<SlotEntry> slots;
  if (!util(hsm, "--show-slots")) return slots;
  std::istringstream lines(hsm.log);
  std::string line;
  while (std::getline(lines, line)) {
    // A line starting with "Slot " opens a new entry with the number after it. Label lines that
    // follow set that entry's label. A label line seen before the first slot is ignored.
    if (line.rfind("Slot ", 0) == 0) {
      slots.push_back({std::strtoull(line.c_str() + 5, nullptr, 10), ""});
    } else if (!slots.empty()) {
      size_t at = line.find("Label:");
      if (at == std::string::npos) continue;
      std::string label = line.substr(at + 6);
      size_t first = label.find_first_not_of(' ');
      size_t last = label.find_last_not_of(' ');
      // An all-space label gives npos for first, so the label stays empty. Otherwise spaces are
      // trimmed at both ends.
      slots.back().tokenLabel = first == std::string::npos ? "" : label.substr(first, last - first + 1);
    }
  }
  return slots;
}

}  // namespace zmrtest
