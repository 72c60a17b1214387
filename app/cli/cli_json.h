// The --json documents: one per run, written whole at the end.
#pragma once

#include "cli_bus.h"
#include "cli_image.h"
#include "cli_run.h"

#include <QJsonValue>
#include <cstdio>
#include <string>
#include <vector>

// What an upgrade run came to, for its document.
struct upgrade_report {
    int exit_status = 0;
    const image_info *image = nullptr;              // null: the image was not usable
    const std::vector<device_result> *results = nullptr; // null: no upgrade started
    const std::vector<bus_device> *on_bus = nullptr;     // the bus, when nothing was chosen
    std::string error;                              // why nothing was upgraded, if so
    std::string fix;                                // what to do about a permission refusal
};

// A text for a JSON document; null when unknown (empty), so that jq can test for it.
QJsonValue json_text_or_null(const std::string &value);
// Writes the document of `list` to `out`.
void write_list_json(FILE *out, const std::vector<bus_device> &devices, int exit_status,
                     const std::string &fix);
// Writes the document of `upgrade` to `out`.
void write_upgrade_json(FILE *out, const upgrade_report &report);
