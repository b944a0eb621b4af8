#pragma once

// Identification of this build: window title, log banner and about dialog show the same values.
inline constexpr const char *app_version = "301.05.02.14";
inline constexpr const char *build_date = "2026-03-31";
inline constexpr const char *build_time = "12:48:01";
