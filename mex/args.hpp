#pragma once

#include <string>
#include <vector>

#include "mex/mex_api.hpp"
#include "pipeline/affine.hpp"
#include "pipeline/options.hpp"

namespace zorp {

// An argument error: the MATLAB identifier and message to raise. It is deliberately not a
// std::exception, so that no handler for run-time failures can catch it and turn it into
// "zorpize:runtime"; the gateway raises it with mexErrMsgIdAndTxt once the call's objects are
// gone.
struct ArgumentError {
  std::string id;
  std::string message;
};

[[noreturn]] void argument_error(const char* id, std::string message);

std::string read_string_arg(const mxArray* value);
Affine read_affine(const mxArray* value);
std::vector<std::string> read_models(const mxArray* value);
std::string normalize_model_spec(const std::string& spec);
void parse_options(const mxArray* value, Options& options);

// Reads a decimal int32 the way std::stoi does (leading blanks, optional sign, digits up to the
// first other character); throws std::invalid_argument("invalid stoi argument") when there is no
// digit and std::out_of_range("stoi argument out of range") beyond the 32-bit range.
int32_t parse_decimal_int(const std::string& text);

}  // namespace zorp
