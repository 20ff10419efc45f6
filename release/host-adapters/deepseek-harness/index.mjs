// Work adapter plugin of DeepSeek Harness. The host passes its config
// ({executable, configPath} or {executable, dataDirectory}); the MCP server
// plugin does the work, so the adapter only names itself.
export default function nimbraWork(config = {}) {
  return {name: 'nimbra-work', executable: config.executable ?? ''};
}
