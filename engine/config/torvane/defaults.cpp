/*
 * Supplies the texts for a fresh root directory and the escaping needed to put free text into one
 * of them. defaultConfig passes the moniker through EscapeTOMLString, a wrapper around
 * AppendTOMLString, and splices the result into the template at each placeholder. The genesis text
 * has no placeholder and is complete as it stands. Nothing here keeps state between calls.
 */
#include "engine/config/torvane/defaults.h"

#include <cstdio>

#include "engine/common/utf8.h"

namespace config::torvane {

// The seed host lies under the reserved .invalid domain: a fresh node dials no one until its
// operator names real seeds.
const std::string_view defaultConfigTmpl =
    "# This is a TOML config file.\n"
    "# For more information, see https://toml.io/en/v1.0.0\n"
    "\n"
    "moniker = \"__MONIKER__\"\n"
    "node_laddr = \"0.0.0.0:46656\"\n"
    "seeds = \"seed.torvane.invalid:46656\"\n"
    "fast_sync = true\n"
    "db_backend = \"leveldb\"\n"
    "log_level = \"debug\"\n"
    "rpc_laddr = \"0.0.0.0:46657\"\n";

// The validator keys were generated for this file alone; their private halves were never
// stored. The addresses are random, except the two fixed small ones.
const std::string_view defaultGenesis = R"GENESIS({
    "chain_id": "torvane_testnet_5",
    "accounts": [
        {
            "address": "BA12274AF4AADB4B7CC6567F935D98EF9C2E784C",
            "amount": 690000000000
        },
        {
            "address": "0000000000000000000000000000000000000002",
            "amount": 565000000000
        },
        {
            "address": "44F00F02256C00F58D7BE9DFA244A71DA78AE880",
            "amount": 525000000000
        },
        {
            "address": "0000000000000000000000000000000000000004",
            "amount": 110000000000
        }
    ],
    "validators": [
        {
            "pub_key": [
                1,
                "5EBA03460BC4AE46278ACE1DEF9732BA6B6AD66ED0F5C24F7BF2381AFA8F3923"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "CF2739BBE23C7ED37F69B2013132653EF9408234",
                    "amount": 5000000000
                }
            ]
        },
        {
            "pub_key": [
                1,
                "6C1A42E19F4B5FC14416C0AFAB7B9B383A3AE7D9DDEE09199507082400D2BC70"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "CF2739BBE23C7ED37F69B2013132653EF9408234",
                    "amount": 5000000000
                }
            ]
        },
        {
            "pub_key": [
                1,
                "0BDEA8F0EEAF4527BF17D39FE197A30652F4DA9005D4EB1F24AF23273FC7C027"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "CF2739BBE23C7ED37F69B2013132653EF9408234",
                    "amount": 5000000000
                }
            ]
        },
        {
            "pub_key": [
                1,
                "EC6595D6E57E2FA3C1BEE130557ABFF4B57D00C671BEFDA0AB43D72E5D0C17D4"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "CF2739BBE23C7ED37F69B2013132653EF9408234",
                    "amount": 5000000000
                }
            ]
        },
        {
            "pub_key": [
                1,
                "9ECDDA06750593654E0CCF9A45A2B8BC68ADBCB2A7BB66F7D544CFC5A541DE6B"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "CF2739BBE23C7ED37F69B2013132653EF9408234",
                    "amount": 5000000000
                }
            ]
        },
        {
            "pub_key": [
                1,
                "F3F58E3EF5CBC78ECF106DD054B0CDE4CE432935FE110BA2AE09978D2589ADDF"
            ],
            "amount": 5000000000,
            "unbond_to": [
                {
                    "address": "44F00F02256C00F58D7BE9DFA244A71DA78AE880",
                    "amount": 5000000000
                }
            ]
        }
    ]
})GENESIS";

// Walks s by position, consuming one byte per round, or a whole sequence when it is valid UTF-8.
// Text already in out is kept. s must not view out's own buffer, because appending can reallocate
// it.
void AppendTOMLString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; a byte such as 0xC3 would then be negative and pass the control
    // character test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // A raw quote would end the TOML string early, and a raw backslash would start an escape.
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Six characters and the terminating zero fit.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else if (size_t n = common::Utf8Len(s, i); n == 0) {
          // Length 0 marks a byte that starts no valid sequence. Only that byte is replaced, so
          // "bad\xff" yields "bad" and one U+FFFD, and decoding resumes at the next byte.
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          out.append(s.data() + i, n);
          i += n;
          // Continues the while loop past the ++i below, since i already stands behind the
          // sequence; the extra step would skip a byte.
          continue;
        }
    }
    ++i;
  }
}

std::string EscapeTOMLString(std::string_view s) {
  std::string out;
  // Only a size hint: escapes can make the result longer, and the string then grows.
  out.reserve(s.size() + 2);
  AppendTOMLString(out, s);
  return out;
}

std::string defaultConfig(std::string_view moniker) {
  static constexpr std::string_view kMark = "__MONIKER__";
  std::string escaped = EscapeTOMLString(moniker);
  std::string out;
  std::string_view rest = defaultConfigTmpl;
  // Searches only the template text still to be copied, not what was inserted. A moniker of
  // "__MONIKER__" therefore stays as typed and cannot make the loop endless.
  for (size_t p; (p = rest.find(kMark)) != std::string_view::npos;) {
    out.append(rest.substr(0, p));
    out += escaped;
    rest.remove_prefix(p + kMark.size());
  }
  // The text after the last placeholder, or the whole template if it had none.
  out.append(rest);
  return out;
}

}  // namespace config::torvane
