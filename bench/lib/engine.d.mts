export function engineEnv(base?: NodeJS.ProcessEnv): Record<string, undefined>;
export function engineProcessEnv(extra: Record<string, string>, base?: NodeJS.ProcessEnv): NodeJS.ProcessEnv;
