# Generates the embedded configuration "Zero" at build time and compiles it into the core library.
# A deployment passes its own deployment file with -DQV_DEPLOYMENT_FILE=<path>.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QV_DEPLOYMENT_FILE "${CMAKE_CURRENT_LIST_DIR}/Deployment.toml" CACHE FILEPATH
    "Deployment values (cloud host, port, pins, DNS fallbacks) of the embedded configuration")

set(zero_dir "${PROJECT_BINARY_DIR}/generated/Core/Configuration")
set(zero_cpp "${zero_dir}/EmbeddedConfigZero.cpp")
set(zero_bin "${zero_dir}/Zero.bin")
set(zero_tools "${PROJECT_SOURCE_DIR}/Tools/ConfigGen")
set(zero_schema "${PROJECT_SOURCE_DIR}/Source/Events/Schema/EventSchema.json")

add_custom_command(
  OUTPUT "${zero_cpp}" "${zero_bin}"
  COMMAND "${Python3_EXECUTABLE}" "${zero_tools}/configgen.py"
          --config "${CMAKE_CURRENT_LIST_DIR}/Zero.toml" --deployment "${QV_DEPLOYMENT_FILE}"
          --schema "${zero_schema}" --out-cpp "${zero_cpp}" --out-bin "${zero_bin}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/Zero.toml" "${QV_DEPLOYMENT_FILE}" "${zero_schema}"
          "${zero_tools}/configgen.py" "${PROJECT_SOURCE_DIR}/Tools/EventSchema/eventschema.py"
          "${PROJECT_SOURCE_DIR}/Tools/EventSchema/generate_tables.py"
  COMMENT "Generating the embedded configuration Zero"
  VERBATIM)

target_sources(core PRIVATE "${zero_cpp}")
set(QV_ZERO_BLOB "${zero_bin}" CACHE INTERNAL "The generated blob of the embedded configuration")
