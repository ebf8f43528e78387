// The command-line front end of tidewarden-importer: options, console
// prompts, start-up checks, the run and the exit code.
#pragma once

#include <list>
#include <string>

class Config;
class CertX509;

// The whole program; returns the process exit code (0 success or usage,
// 1 usage error, 2 set-up or run error, 3 interrupted).
int RunImporter(int argc, char** argv);

// SIGINT handler: only sets the flag.
void OnInterruptSignal(int signalNumber);

// False, with the byte-smallest unknown name, when a name is not an option.
bool ValidateOptionNames(const std::list<std::string>& names, std::wstring& unknownName);
// Reads and checks the options: 0 success, 1 authentication without SSL,
// 2 a path error already printed. Other failures throw.
int ReadOptions(std::string& sourcePath, std::string& manifestPath, std::string& logFolder, Config& options,
                int& debugLevel, bool& honorTimestamp, std::wstring& tags);
void PrintUsage(const std::wstring& defaultLogFolder, const std::wstring& sampleManifestFolder);
// Removes one pair of enclosing double quotes or apostrophes.
void StripQuotes(std::wstring& text);
// Removes trailing '/' and '\'.
void StripTrailingSlashes(std::string& text);
// Overwrites the values of "--password" in the argument vector.
void HidePasswordArguments(int argc, char** argv);

bool ReadYesNo();
// One line read with terminal echo off.
std::wstring ReadHiddenLine();
// The transport's callbacks, run on its control thread.
std::string PromptPasswordAgain();
bool AcceptCertificatePrompt(const CertX509& certificate, const char* warning);
