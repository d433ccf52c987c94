import {
  createContext,
  useContext,
  useId,
  type ButtonHTMLAttributes,
  type HTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type TextareaHTMLAttributes,
} from "react";
import { Check, CircleAlert, Moon, Search, Sun, X } from "lucide-react";
import { toggleTheme, useTheme } from "../theme";

function cx(...parts: Array<string | false | null | undefined>): string {
  return parts.filter(Boolean).join(" ");
}

/** True inside a dialog whose operation runs: its controls render disabled. */
export const DialogBusyContext = createContext(false);

interface FieldContextValue {
  id?: string;
  descriptionId?: string;
  invalid?: boolean;
}

const FieldContext = createContext<FieldContextValue>({});

type ButtonVariant = "primary" | "secondary" | "ghost" | "danger" | "selection";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "default" | "small";
  loading?: boolean;
}

export function Button({
  variant = "primary",
  size = "default",
  loading = false,
  disabled,
  type = "button",
  className,
  ...rest
}: ButtonProps) {
  const busy = useContext(DialogBusyContext);
  return (
    <button
      {...rest}
      type={type}
      className={cx("ui-button", `ui-button-${variant}`, `ui-button-${size}`, className)}
      disabled={Boolean(disabled) || loading || busy}
      aria-busy={loading ? true : rest["aria-busy"]}
    />
  );
}

export interface IconButtonProps extends ButtonProps {
  shape?: "rounded" | "circle";
}

export function IconButton({ variant = "ghost", shape = "rounded", className, ...rest }: IconButtonProps) {
  return <Button {...rest} variant={variant} className={cx("ui-icon-button", `ui-icon-button-${shape}`, className)} />;
}

/**
 * What every text control takes from around it: the id and description of its field, its disabling while the
 * dialog runs an operation, and the mark that gives it the dialog's first focus.
 */
function useControlWiring<
  T extends {
    id?: string | undefined;
    "aria-describedby"?: string | undefined;
    "aria-invalid"?: unknown;
    autoFocus?: boolean | undefined;
    disabled?: boolean | undefined;
  },
>(props: T) {
  const field = useContext(FieldContext);
  const busy = useContext(DialogBusyContext);
  return {
    id: props.id ?? field.id,
    "aria-describedby": props["aria-describedby"] ?? field.descriptionId,
    "aria-invalid": (props["aria-invalid"] ?? (field.invalid ? true : undefined)) as boolean | undefined,
    autoFocus: props.autoFocus,
    "data-initial-focus": props.autoFocus ? "" : undefined,
    disabled: Boolean(props.disabled) || busy,
  };
}

export type TextInputProps = InputHTMLAttributes<HTMLInputElement>;

export function TextInput({ className, ...rest }: TextInputProps) {
  const wiring = useControlWiring(rest);
  return <input {...rest} {...wiring} className={cx("ui-input", className)} />;
}

export interface TextAreaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  variant?: "default" | "composer";
}

export function TextArea({ className, variant = "default", ...rest }: TextAreaProps) {
  const wiring = useControlWiring(rest);
  return (
    <textarea {...rest} {...wiring} className={cx("ui-input", "ui-textarea", `ui-textarea-${variant}`, className)} />
  );
}

export function SearchBox({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div {...rest} className={cx("ui-search", className)} />;
}

export interface SearchInputProps extends Omit<TextInputProps, "value" | "onChange"> {
  value: string;
  onValueChange: (value: string) => void;
  boxClassName?: string;
}

export function SearchInput({ value, onValueChange, boxClassName, disabled, ...rest }: SearchInputProps) {
  return (
    <SearchBox className={boxClassName}>
      <Search size={17} aria-hidden="true" />
      <TextInput
        {...rest}
        type="search"
        value={value}
        disabled={disabled}
        onChange={(e) => onValueChange(e.target.value)}
      />
      {value !== "" && (
        <IconButton aria-label="清除搜索" title="清除搜索" disabled={disabled} onClick={() => onValueChange("")}>
          <X size={15} />
        </IconButton>
      )}
    </SearchBox>
  );
}

export interface FieldProps {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
  className?: string;
}

export function Field({ label, hint, error, children, className }: FieldProps) {
  const id = useId();
  const helpId = `${id}-help`;
  const line = error ? error : hint;
  const value: FieldContextValue = { id, invalid: Boolean(error) };
  if (line) value.descriptionId = helpId;
  return (
    <div className={cx("ui-field", className)}>
      <label htmlFor={id}>{label}</label>
      <FieldContext.Provider value={value}>{children}</FieldContext.Provider>
      {line ? (
        <small id={helpId} className={error ? "ui-error" : undefined} role={error ? "alert" : undefined}>
          {line}
        </small>
      ) : null}
    </div>
  );
}

export interface SelectionOptionProps {
  title: ReactNode;
  description?: ReactNode;
  leading?: ReactNode;
  selected?: boolean;
  onClick?: () => void;
  disabled?: boolean;
  status?: ReactNode;
  className?: string;
}

export function SelectionOption({
  title,
  description,
  leading,
  selected = false,
  onClick,
  disabled,
  status,
  className,
}: SelectionOptionProps) {
  return (
    <Button
      variant="selection"
      className={cx("ui-selection-option", className)}
      aria-pressed={selected}
      onClick={onClick}
      disabled={disabled}
    >
      <span className="ui-option-leading" aria-hidden="true">
        {leading}
      </span>
      <span className="ui-option-copy">
        <strong>{title}</strong>
        {description ? <small>{description}</small> : null}
      </span>
      {status ? <span className="ui-option-status">{status}</span> : null}
      <span className="ui-option-check">
        <Check size={15} />
      </span>
    </Button>
  );
}

export interface ChipProps {
  label: string;
  leading?: ReactNode;
  onRemove?: () => void;
  className?: string;
}

export function Chip({ label, leading, onRemove, className }: ChipProps) {
  const content = (
    <>
      <span className="ui-chip-leading">{leading}</span>
      <span className="ui-chip-label">{label}</span>
    </>
  );
  if (!onRemove) {
    return (
      <span className={cx("ui-selection-chip", className)} title={label}>
        {content}
      </span>
    );
  }
  return (
    <Button
      variant="selection"
      className={cx("ui-selection-chip", className)}
      aria-label={`移除 ${label}`}
      title={`移除 ${label}`}
      onClick={onRemove}
    >
      {content}
      <X size={13} />
    </Button>
  );
}

export interface SelectionSummaryProps {
  count: ReactNode;
  children: ReactNode;
  className?: string;
  listClassName?: string;
}

export function SelectionSummary({ count, children, className, listClassName }: SelectionSummaryProps) {
  return (
    <div className={cx("ui-selection-summary", className)}>
      <div className="ui-selection-heading">
        <strong>已选择成员</strong>
        <span>{count}</span>
      </div>
      <div className={cx("ui-selection-chips", listClassName)}>{children}</div>
    </div>
  );
}

export interface EmptyStateProps {
  title: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
  className?: string;
}

export function EmptyState({ title, description, icon, className }: EmptyStateProps) {
  return (
    <div className={cx("ui-empty-state", className)} role="status">
      <span aria-hidden="true">{icon ?? <Search size={22} />}</span>
      <strong>{title}</strong>
      {description ? <p>{description}</p> : null}
    </div>
  );
}

export interface NoticeProps {
  tone?: "info" | "danger" | "warning";
  children: ReactNode;
  className?: string;
}

export function Notice({ tone = "info", children, className }: NoticeProps) {
  return (
    <div className={cx("ui-notice", `ui-notice-${tone}`, className)} role={tone === "danger" ? "alert" : "status"}>
      <CircleAlert size={16} aria-hidden="true" />
      <div>{children}</div>
    </div>
  );
}

export interface ActionCardProps {
  title: ReactNode;
  description?: ReactNode;
  icon?: ReactNode;
  onClick?: () => void;
  disabled?: boolean;
  className?: string;
}

export function ActionCard({ title, description, icon, onClick, disabled, className }: ActionCardProps) {
  return (
    <Button variant="selection" className={cx("ui-action-card", className)} onClick={onClick} disabled={disabled}>
      <span className="ui-action-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="ui-option-copy">
        <strong>{title}</strong>
        {description ? <small>{description}</small> : null}
      </span>
    </Button>
  );
}

export interface AvatarChoiceProps {
  src: string;
  label: string;
  selected?: boolean;
  current?: boolean;
  onClick?: () => void;
  className?: string;
}

export function AvatarChoice({ src, label, selected = false, current = false, onClick, className }: AvatarChoiceProps) {
  return (
    <Button
      variant="selection"
      className={cx("ui-avatar-choice", className)}
      aria-label={label}
      aria-pressed={selected}
      onClick={onClick}
    >
      <img src={src} alt="" />
      {current ? (
        <span className="ui-avatar-current">
          <Check size={10} />
        </span>
      ) : null}
    </Button>
  );
}

export interface AvatarEditorProps {
  children: ReactNode;
  onClick?: () => void;
  className?: string;
}

export function AvatarEditor({ children, onClick, className }: AvatarEditorProps) {
  return (
    <Button variant="selection" className={cx("ui-avatar-editor", className)} aria-label="更换群头像" onClick={onClick}>
      {children}
      <span>更换头像</span>
    </Button>
  );
}

export interface ThemeToggleProps {
  iconOnly?: boolean;
  variant?: "button" | "switch";
  className?: string;
}

interface SwitchProps {
  label: string;
  checked: boolean;
  onToggle: () => void;
  title?: string | undefined;
  className?: string | undefined;
  thumbClassName: string;
  /** What the thumb shows, if anything. */
  thumb?: ReactNode;
}

/** An on/off control: a button in the switch role whose thumb shows the state. */
export function Switch({ label, checked, onToggle, title, className, thumbClassName, thumb }: SwitchProps) {
  return (
    <Button
      variant="ghost"
      className={className}
      role="switch"
      aria-label={label}
      aria-checked={checked}
      title={title}
      onClick={onToggle}
    >
      <span className={thumbClassName} aria-hidden="true">
        {thumb}
      </span>
    </Button>
  );
}

export function ThemeToggle({ iconOnly = false, variant = "button", className }: ThemeToggleProps) {
  const theme = useTheme();
  const dark = theme === "dark";
  if (variant === "switch") {
    return (
      <Switch
        label="深色主题"
        checked={dark}
        onToggle={toggleTheme}
        className={cx("theme-toggle", "theme-toggle-switch", className)}
        thumbClassName="theme-toggle-thumb"
        thumb={dark ? <Moon size={14} /> : <Sun size={14} />}
      />
    );
  }
  const label = dark ? "切换到浅色主题" : "切换到深色主题";
  const icon = <span className="theme-toggle-icon">{dark ? <Sun size={18} /> : <Moon size={18} />}</span>;
  if (iconOnly) {
    return (
      <IconButton className={cx("theme-toggle", className)} aria-label={label} title={label} onClick={toggleTheme}>
        {icon}
      </IconButton>
    );
  }
  return (
    <Button
      variant="secondary"
      className={cx("theme-toggle", className)}
      aria-label={label}
      title={label}
      onClick={toggleTheme}
    >
      {icon}
      {dark ? "浅色" : "深色"}
    </Button>
  );
}

export { cx };
