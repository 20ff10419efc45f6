// The comparison server of sdk_comparison_bench: the official TypeScript MCP
// SDK's server (the version tests/e2e pins) over stdio, serving the tool list
// and the tool result that nimbra served in the same run.
//
// node sdk_server.mjs <node_modules directory> <tools/list answer> <tools/call answer>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, listFile, callFile] = process.argv.slice(2);
const sdk = (path) => import(pathToFileURL(join(modules, "@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Server } = await sdk("server/index.js");
const { StdioServerTransport } = await sdk("server/stdio.js");
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk("types.js");

const tools = JSON.parse(readFileSync(listFile, "utf8")).result.tools;
const callResult = JSON.parse(readFileSync(callFile, "utf8")).result;
const known = new Set(tools.map((tool) => tool.name));

const server = new Server({ name: "sdk-comparison", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
server.setRequestHandler(CallToolRequestSchema, async (request) => {
  if (!known.has(request.params.name))
    return { content: [{ type: "text", text: `unknown tool ${request.params.name}` }], isError: true };
  return callResult;
});
await server.connect(new StdioServerTransport());
