#pragma once

// Remote resource records: models and impulse responses that an archive names without
// carrying their files (the page fetches them from an online provider such as TONE3000).
// An archive lists them in "remoteResources" and, in older archives, "tone3000Resources";
// these functions gather both lists into one and decide which library record, if any,
// already holds the resource a record names. Comparisons are exact bytes (case counts).
//
// Pure: they read the library and never change it. Any thread; allocates.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/resources/ResourceLibrary.h"

namespace tonewell {

struct RemoteIdentity {
    std::string provider;
    std::string providerKey;
    std::string toneId;
    std::string modelId;
};

// The member's text when value is an object holding a string there; else "".
std::string JsonStringMember(const nlohmann::json& value, const char* key);

// "remoteResources" elements with an id and a provider (copied whole), then the legacy
// elements converted; the first element of an id wins across both lists. A "type" that
// is present but not a string throws the JSON library's type error.
nlohmann::json CollectArchiveRemoteResources(const nlohmann::json& document);

// The id of the first record of the same type (default "nam") with the record's id, else
// with its provider identity, else with its hash; nothing when none matches.
std::optional<std::string> FindLibraryIdForRemoteRecord(const ResourceLibrary& library,
                                                        const nlohmann::json& remoteRecord);

bool MatchesRemoteIdentity(const ResourceRecord& record, const RemoteIdentity& identity);

} // namespace tonewell
