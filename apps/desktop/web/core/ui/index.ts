export * from "./kit";
export * from "./modal";
